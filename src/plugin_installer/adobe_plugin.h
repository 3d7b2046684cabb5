#pragma once
// CAdobePlugIn: the product's Adobe plug-ins. The CEP extension, the folder
// "NorvCorvidaPlusAdobe" in the machine-wide CEP extensions folder, and the Illustrator plug-in
// file "NorvCorvidaPlusAi2020.aip" in the "Plug-ins" folder of each installed Illustrator 2020 to
// 2023, copied from the payload in the data folder.
//
// IsThisYou remembers the requested GUID: the Illustrator GUID also installs the .aip files.
// Install, UnInstall, IsInstalled, IsUpgradeNeeded and HasAnythingToUnInstall first settle a copy
// into the CEP extensions folder that a killed run left half committed, and finish the removals
// earlier runs cut short there (SettleInterruptedCopies), so that what they find there is the whole
// old set or the whole new set.
//
// An .aip of ours (outdated_file.h) that is not the incoming one is replaced by every install,
// whatever the GUID, and by every upgrade, and makes the upgrade check answer that an upgrade is
// needed: no run answers "installed" or "current" while an old one stands beside the extension. No
// .aip is put where none stood but for the Illustrator GUID, and nothing else at its name is
// replaced.
//
// An upgrade uninstalls nothing: it replaces each part that is not the incoming version in place,
// and leaves the others as they stand. The incoming extension is copied whole beside the old one
// and takes its name in one commit, which sets the old one aside and removes it only afterwards
// (CopyDirectory); the incoming .aip is written whole under a temporary name and renamed over the
// old one. So a part that cannot be replaced keeps its older version, which the next upgrade check
// counts, and a kill leaves each part old or new and whole (the next run's settle finishes or rolls
// back a commit the kill cut short).
//
// The .aip files stay while the uninstall could not remove the extension from its name, as the
// extension does. Otherwise they are removed wherever they stand (in a Plug-ins folder that is not
// refused), with or without an extension beside them, so that a run after one that could not
// remove a file finds it and removes it then.
//
// Every user's Adobe applications load what lies in these host folders, and the installer runs as
// root: it writes and removes there only in a folder that no other account can change, and only
// through the descriptor of the folder it judged (host_folder.h). A step refused so writes and
// removes nothing, logs why, and fails as the step fails otherwise.
//
// One object per run, on the installer's main thread.

#include <string>

#include "plugin_installer/plugin_base.h"

class CAdobePlugIn : public CPlugInBase {
 public:
  CAdobePlugIn();
  ~CAdobePlugIn() override;

  // 0; or the CEP copy's INVALID_COMMANDS, COPY_FAILED or PLUGIN_FOLDER_MISSING; or
  // PLUGIN_FILE_COPY_FAILED when an Illustrator file failed to copy.
  int Install(bool bUpgrade) override;
  // 0; or EXTENSION_DELETE_FAILED when the extension's name still holds it (the Illustrator files
  // then left alone), or when an Illustrator file's name still holds it once every year was worked
  // on. Nothing is removed from a host folder that is refused, and what stands there fails
  // nothing (logged): it does not count as installed.
  int UnInstall() override;
  bool IsThisYou(const std::wstring& guid) override;
  bool IsInstalled() override;
  // The upgrade: the extension replaced when its version is not the incoming one (CopyDirectory,
  // WhenInstalled::kReplace), then every .aip of ours that is not the payload's
  // (ReplaceOutdatedIllustratorFile); a current part is left as it stands. 0, or the first failure:
  // the extension's COPY_FAILED or PLUGIN_FOLDER_MISSING, an .aip's PLUGIN_FILE_COPY_FAILED, or
  // EXTENSION_DELETE_FAILED when an older part would not give up its name (in use elsewhere). An
  // extension whose version cannot be read (again) is not replaced and fails with COPY_FAILED. The
  // .aip files are worked on also after the extension failed.
  int ReplaceInstalledVersion(const std::wstring& incoming_version) override;
  // Settles the CEP extensions folder and the Plug-ins folders (the temporary files killed copies
  // of the .aip left), then whether the extension is installed or an .aip stands in a Plug-ins
  // folder that is not refused.
  bool HasAnythingToUnInstall() override;
  bool NeedsTrustSettings() override { return false; }
  // The installed manifest's version (behind "Norv Corvida+ v", up to its third dot) against
  // `incoming_version`, as numbers: UPGRADE_NEEDED when they differ, or when they do not but an
  // .aip of ours in a Plug-ins folder that is not refused differs from the payload's;
  // UPGRADE_NOT_NEEDED when equal and every .aip of ours is the payload's, or when no extension is
  // installed; INSTALLED_VERSION_UNREADABLE when the installed version cannot be read (the manifest
  // missing, its scratch copy failed, no version of three numbers in it), the .aip files then not
  // judged; INCOMING_VERSION_UNREADABLE when the extension is installed and `incoming_version` is no
  // version of three numbers.
  int IsUpgradeNeeded(const std::wstring& incoming_version) override;
  std::wstring GetDisplayName() override { return L"Adobe"; }

  // The Illustrator step of an install: for the Illustrator GUID every year (ProcessAIPFiles),
  // else every year whose .aip of ours is not the payload's (ReplaceOutdatedIllustratorFile). 0 or
  // PLUGIN_FILE_COPY_FAILED.
  int CustomProcessingForAdobeApps();
  // Copies the .aip into one year's Plug-ins folder when that Illustrator is installed and the
  // file is not there yet, or is an .aip of ours that is not the payload's, under a temporary name
  // renamed over the file's name (a link there is replaced, never followed). 0;
  // EXTENSION_DELETE_FAILED when the whole new file could not be renamed over an older .aip of
  // ours (in use elsewhere), which stays; PLUGIN_FILE_COPY_FAILED when the copy failed otherwise,
  // also for a Plug-ins folder that another account can change (nothing written).
  int ProcessAIPFiles(unsigned year);
  // ProcessAIPFiles for a year whose .aip of ours stands and is not the payload's; 0 (nothing done)
  // for any other year.
  int ReplaceOutdatedIllustratorFile(unsigned year);

  std::wstring m_strRequestedGuid;

 private:
  // The Illustrator plug-in file of the payload, in the data folder.
  std::wstring IllustratorPayloadFile() const;
  // The installed extension's version against `incoming_version`, as IsUpgradeNeeded has it for
  // the extension alone (no settle, no presence test, no .aip): UPGRADE_NEEDED,
  // UPGRADE_NOT_NEEDED, INSTALLED_VERSION_UNREADABLE (also when no extension stands), or
  // INCOMING_VERSION_UNREADABLE.
  int ExtensionUpgradeNeeded(const std::wstring& incoming_version);
};
