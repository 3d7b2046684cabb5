#pragma once
// CLightRoomPlugIn: the product's Lightroom Classic plug-in, the folder
// "NorvCorvidaPlusLrC.lrplugin" in the "Modules" folder of either installation variant: 1 is
// "Adobe Lightroom Classic", 2 "Adobe Lightroom Classic CC" (any other value also means 2). The
// variant is also CopyDirectory's destination selector. The installed version comes from the
// plug-in's "Info.lua". The copy and the removal act only in a Modules folder that no other
// account can change, through its descriptor (host_folder.h).
//
// An upgrade uninstalls nothing: each variant whose plug-in is not the incoming version is
// replaced in place (the whole incoming copy takes the plug-in's name in one commit, which sets the
// old one aside and removes it only afterwards: CopyDirectory), a variant without it gets it, and a
// current one is left as it stands. A variant that cannot be replaced keeps its older version,
// which the next upgrade check counts; a kill leaves each variant old or new and whole, and the next
// run's settle finishes or rolls back the commit it cut short.
//
// One object per run, on the installer's main thread.

#include <string>

#include "plugin_installer/plugin_base.h"

class CLightRoomPlugIn : public CPlugInBase {
 public:
  CLightRoomPlugIn();
  ~CLightRoomPlugIn() override;

  // Copies the payload into each variant whose plug-in folder is missing: 0, or
  // PLUGIN_FILE_COPY_FAILED when a variant's copy failed (the variants copied stay).
  int Install(bool bUpgrade) override;
  // Deletes both variants' plug-in folders, each set aside whole and removed under a private name
  // (host_folder.h). 0, also when only the removal under the private name stopped (the name is
  // free; a later run finishes it); EXTENSION_DELETE_FAILED when a plug-in folder still stands at
  // its name once both variants were worked on. Nothing is removed from a Modules folder that is
  // refused, and what stands there fails nothing (logged): it does not count as installed.
  int UnInstall() override;
  bool IsThisYou(const std::wstring& guid) override;
  // Settles both Modules folders (SettleInterruptedCopies: half-committed copies, removals cut
  // short), then whether the plug-in stands in either variant.
  bool IsInstalled() override;
  // The upgrade, variant by variant: one whose plug-in is of another version is replaced
  // (CopyDirectory, WhenInstalled::kReplace), one whose version cannot be read is not (it fails
  // with COPY_FAILED), one without it gets it unless its Modules
  // folder is refused, or is not there and the folder that would hold it is refused
  // (ModulesFolderCanBeUsed), a current one is left as it stands. 0, or the first variant's failure:
  // PLUGIN_FILE_COPY_FAILED (also when a Modules folder cannot be made), COPY_FAILED, or
  // EXTENSION_DELETE_FAILED
  // when the older plug-in would not give up its name (in use elsewhere); the other variant is still
  // worked on.
  int ReplaceInstalledVersion(const std::wstring& incoming_version) override;
  // IsInstalled.
  bool HasAnythingToUnInstall() override;
  bool NeedsTrustSettings() override { return false; }
  // Compares the plug-in of each variant where it stands: UPGRADE_NEEDED when one is of another
  // version, or when it stands in one variant only (an install puts it into both; a Modules folder
  // that is refused, or is not there and could not be made, is left out);
  // INSTALLED_VERSION_UNREADABLE when none differs but one cannot be read; UPGRADE_NOT_NEEDED when
  // both are current, or when it stands in neither; INCOMING_VERSION_UNREADABLE when it stands in
  // one and `incoming_version` is no version of three numbers. Nothing is made: a Modules folder that is not
  // there is only judged, as the copy would judge it (a link there that leads nowhere is refused).
  int IsUpgradeNeeded(const std::wstring& incoming_version) override;
  std::wstring GetDisplayName() override { return L"LightRoom"; }

  virtual bool IsInstalledLightroomPlugin(int variant);
  // The installed version ("major.minor.build" of Info.lua's VERSION table) against
  // `incoming_version`, as numbers: UPGRADE_NEEDED when they differ, UPGRADE_NOT_NEEDED when equal,
  // INSTALLED_VERSION_UNREADABLE when Info.lua cannot be copied or holds no three numbers there,
  // INCOMING_VERSION_UNREADABLE when `incoming_version` is no version of three numbers.
  virtual int IsUpgradeNeededSub(const std::wstring& incoming_version, const std::wstring& plugin_folder);
  // Copies the payload into one variant's Modules folder (created when missing), over an installed
  // plug-in only with WhenInstalled::kReplace. 0; EXTENSION_DELETE_FAILED when the installed plug-in
  // would not give up its name; else PLUGIN_FILE_COPY_FAILED on failure.
  int CustomProcessingForAdobeApps(int variant, WhenInstalled when_installed = WhenInstalled::kKeep);
  // Whether the variant's Modules folder is there, or could be made, and may be used: judged as
  // the copy judges it (host_folder.h, WhenMissing::kJudge), with nothing made (the upgrade check,
  // which a query runs, leaves no folder behind; the copy makes it). A make that would fail
  // afterwards is not foreseen. Why not is logged: such a variant is left out of the upgrade.
  bool ModulesFolderCanBeUsed(int variant);

  std::wstring m_strRequestedGuid;
};
