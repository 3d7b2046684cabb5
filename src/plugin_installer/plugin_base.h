#pragma once
// CPlugInBase: the abstract base of every plug-in the installer handles (Adobe CEP and
// Illustrator, Lightroom Classic, the Office add-ins, the VSTO runtime).
//
// The application builds one object of each concrete class per run, asks each IsThisYou for an
// integration GUID, and drives the chosen object through the virtual operations below. The base
// implements, once for all plug-ins: the upgrade sequence (the check, then the replacement of the
// installed version: uninstall, then install, unless the plug-in replaces its parts in place), the
// scan of the user's uninstall entries, the directory test, the payload folder copy
// (folder_copy.cpp) and the user look-up (user_identity.cpp) that every constructor runs.
//
// Objects are used on the installer's main thread only; nothing here takes a lock.

#include <cstdint>
#include <optional>
#include <string>

#include "plugin_installer/plugin_version.h"
#include "plugin_installer/result_codes.h"
#include "win/handles.h"
#include "win/registry.h"

class CPlugInBase : public PlugInResultCodes {
 public:
  // Empty strings, the data folder, bit and admin flag 0, then the user look-up (GetCurrentUserSid)
  // into m_strUserSid.
  CPlugInBase();
  virtual ~CPlugInBase();
  CPlugInBase(const CPlugInBase&) = delete;
  CPlugInBase& operator=(const CPlugInBase&) = delete;

  // Installs the plug-in; `bUpgrade` is true only inside Upgrade, and then no final report is sent.
  virtual int Install(bool bUpgrade) = 0;
  virtual int UnInstall() = 0;
  // Whether this object handles the integration GUID (case ignored).
  virtual bool IsThisYou(const std::wstring& guid) = 0;
  // IsUpgradeNeeded; when it answers UPGRADE_NEEDED, ReplaceInstalledVersion. Answers the
  // plug-in's bit after a silent upgrade, 0 after a normal one, UPGRADE_SKIPPED (or 0 when
  // silent) when nothing needed upgrading (or nothing is installed), COPY_FAILED when the plug-in
  // is installed but the incoming or the installed version could not be read (nothing replaced),
  // else ReplaceInstalledVersion's failure.
  virtual int Upgrade(const std::wstring& incoming_version, bool bSilent);
  // The upgrade's work once IsUpgradeNeeded asked for it: here UnInstall, then Install(true), as
  // for the Office add-ins, whose installer tool replaces them. An UnInstall that failed is still
  // followed by Install(true) when the plug-in no longer counts as installed, and its failure is
  // the answer. The plug-ins that copy into host folders override it and replace only their parts
  // that are not the incoming version, each in place. 0 or the first failing step's code.
  virtual int ReplaceInstalledVersion(const std::wstring& incoming_version);
  virtual bool IsInstalled() = 0;
  // Whether the uninstall of every plug-in finds anything of this plug-in to remove, so that it
  // calls UnInstall: IsInstalled here. A plug-in that copies into host folders first finishes what
  // earlier runs left there, and may count more than IsInstalled does (a file of its own that
  // stands without the rest of the plug-in).
  virtual bool HasAnythingToUnInstall();
  // Whether the certificate import and the .NET trust values must come first.
  virtual bool NeedsTrustSettings() = 0;
  // UPGRADE_NEEDED or UPGRADE_NOT_NEEDED (also when the plug-in is not installed); for a plug-in
  // judged by its version (Adobe, Lightroom, the Office add-ins) that is installed,
  // INCOMING_VERSION_UNREADABLE when `incoming_version` is no version of three numbers (empty when
  // it could not be read; plugin_version.h), and INSTALLED_VERSION_UNREADABLE when the installed
  // version cannot be read. Versions are compared as numbers.
  virtual int IsUpgradeNeeded(const std::wstring& incoming_version) = 0;
  virtual std::wstring GetDisplayName() = 0;
  // The uninstall entry whose DisplayName is m_strAddInName, as a path relative to its root
  // (HKEY_USERS with the SID first, or HKEY_CURRENT_USER when no SID is known); empty when none.
  virtual std::wstring ScanForInstalledAddIn();
  virtual std::wstring GetOfficeGuid();

  // The first subkey of `key` whose DisplayName equals m_strAddInName exactly (case counts) into
  // `name`, and its DisplayVersion into m_strInstalledVersion; `name` empty when none matches.
  void QueryKey(std::wstring& name, win::HKEY key);
  // Whether a directory is at `path`, after one trailing "*" behind "\" or "/" is dropped. A
  // failure other than absence throws std::filesystem::filesystem_error.
  bool IsValidDirectoryPath(const std::wstring& path);
  // Whether the plug-in folder `plugin_folder` (a host folder's path and the plug-in's name) stands
  // installed (plugin_presence.h): never in a host folder another account can change, and never as
  // a link. Why a host folder was not looked at is logged, and `looked_at`, when given, tells
  // whether it was (false for a refused host folder).
  bool IsInstalledPlugInFolder(const std::wstring& plugin_folder, bool* looked_at = nullptr);
  // The installed version against `incoming_version`, as numbers: UPGRADE_NEEDED when they differ,
  // UPGRADE_NOT_NEEDED when equal; INSTALLED_VERSION_UNREADABLE when `installed` (read from the text
  // `installed_text`) holds no version, INCOMING_VERSION_UNREADABLE when `incoming_version` is no
  // version of exactly three numbers. `who` begins the log records ("Adobe").
  int CompareVersions(const char* who, const std::wstring& installed_text,
                      const std::optional<VersionNumbers>& installed, const std::wstring& incoming_version);
  // Sends nothing; always NOTIFICATION_SENT.
  int SendNotification(std::uint32_t code);
  // What CopyDirectory does when the plug-in folder already stands installed.
  enum class WhenInstalled : bool {
    kKeep,     // an install: what stands is left as it is, and nothing is copied
    kReplace,  // an upgrade: the copy takes its name, and what stood there goes once it has
  };
  // Copies the payload `source` (a folder followed by "/*") into the host folder of `selector`
  // (0 CEP extensions, 1 and 2 the Lightroom Classic Modules folders) unless `installed_path`
  // already stands installed (IsInstalledPlugInFolder) and `when_installed` keeps it. The copy is
  // made in a staging folder and renamed into place whole (copy_into_place.h), over what stands at
  // its name, which exchanges names with it in the same commit and is removed only after: a failed
  // copy leaves the host folder as it was, and a kill leaves what the next settle finishes or rolls
  // back. 0; INVALID_COMMANDS for another selector; COPY_FAILED when the payload is missing, the
  // source text is too long or the copy fails; EXTENSION_DELETE_FAILED when the whole copy could not
  // take the name because what stands there would not give it up (in use elsewhere), and only when
  // replacing an installed plug-in; PLUGIN_FOLDER_MISSING when the copy left no folder at
  // `installed_path`.
  int CopyDirectory(const std::wstring& source, const std::wstring& installed_path, int selector,
                    WhenInstalled when_installed = WhenInstalled::kKeep);
  // Finishes or rolls back a copy into the host folder of `selector` that a killed run left half
  // committed, and removes the staging folders killed copies left there
  // (copy_into_place::RemoveLeftoverStagingFolders), and finishes the removals of plug-in folders
  // that were cut short (copy_into_place::FinishInterruptedRemovals): the plug-ins call it before
  // they look at what is installed, so that they see the whole old set or the whole new set.
  // Nothing for another selector.
  void SettleInterruptedCopies(int selector);

  // User identity: use none of the members.
  // True when the installer runs without an interactive logon (of the INTERACTIVE and SERVICE
  // groups of its token, the last listed decides; neither, or an unreadable token: true).
  static int IsNonInteractive();
  // The SID text of the user whose hive holds the add-in registrations: the installer's own user
  // when interactive, else the console session's user; empty when none is found.
  static std::wstring& GetCurrentUserSid(std::wstring& sid);
  // The HKEY_USERS subkey whose "Volatile Environment" USERNAME equals `user` exactly, or empty.
  static std::wstring& GetUserSidDirectly(std::wstring& sid, const std::wstring& user);
  // An open process (PROCESS_ALL_ACCESS, the caller closes it) whose image file name equals `name`
  // without regard to case, in `session` (0xFFFFFFFF: any); null (last error 1168) when none.
  static win::HANDLE FindProcessByName(const wchar_t* name, win::DWORD session);
  // The full path of the process's image, or empty.
  static std::wstring& GetProcessImageName(std::wstring& path, win::HANDLE process);

  std::wstring m_strGuid;
  std::wstring m_strInstallPath;
  std::wstring m_strDataFolder;
  std::wstring m_strAddInName;
  std::wstring m_strInstalledVersion;
  std::wstring m_strUserSid;
  std::uint32_t m_nPlugInBit = 0;
  int m_bAdminOnly = 0;
};

// Two GUIDs or versions are equal without regard to case: the same length, and every character
// equal after both are upper-cased.
bool EqualNoCase(const std::wstring& a, const std::wstring& b);
