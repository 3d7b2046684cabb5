#include "plugin_installer/lightroom_plugin.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "standins/clock.h"
#include "standins/faults.h"
#include "testing/log_capture.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::SystemRootTest;
namespace payload = testing_support::plugin_payload;

class LightroomPlugInTest : public SystemRootTest {
 protected:
  void SetUp() override { payload::write_payload(root_.path()); }
  fs::path plugin_folder(int variant) const {
    return payload::lightroom_plugin_folder(root_.path(), variant);
  }
  fs::path info(int variant) const { return fs::relative(plugin_folder(variant) / "Info.lua", root_.path()); }
  void install_variant(int variant, const std::string& version_table) const {
    root_.write_file(info(variant), payload::lightroom_info(version_table));
  }
  standins::clock::virtual_time clock_ = standins::clock::use_virtual();
};

TEST_F(LightroomPlugInTest, IdentityAndFlags) {
  CLightRoomPlugIn plugin;
  EXPECT_TRUE(plugin.IsThisYou(L"D53155DA84DFB749"));
  EXPECT_EQ(plugin.m_strRequestedGuid, L"D53155DA84DFB749");
  EXPECT_FALSE(plugin.IsThisYou(L"18f4ca02ad3f3a1b"));
  EXPECT_EQ(plugin.m_nPlugInBit, 16u);
  EXPECT_EQ(plugin.m_bAdminOnly, 1);
  EXPECT_EQ(plugin.m_strInstallPath, L"");
  EXPECT_FALSE(plugin.NeedsTrustSettings());
}

TEST_F(LightroomPlugInTest, InstallFillsEachVariantThatLacksThePlugIn) {
  {
    SCOPED_TRACE("neither: both Modules folders are made, the CC one included");
    payload::add_lightroom(root_.path(), 1);
    CLightRoomPlugIn plugin;
    EXPECT_FALSE(plugin.IsInstalled());
    EXPECT_EQ(plugin.Install(false), 0);
    for (const int variant : {1, 2})
      EXPECT_EQ(root_.read_file(info(variant)),
                payload::lightroom_info(payload::Payload{}.lightroom_version_table));
    EXPECT_TRUE(plugin.IsInstalled());
  }
  {
    SCOPED_TRACE("variant 1 present: only variant 2 is copied");
    fs::remove_all(plugin_folder(2));
    root_.write_file(info(1), "kept");
    CLightRoomPlugIn plugin;
    EXPECT_EQ(plugin.Install(false), 0);
    EXPECT_EQ(root_.read_file(info(1)), "kept");
    EXPECT_TRUE(fs::exists(plugin_folder(2) / "PluginInit.lua"));
  }
  {
    SCOPED_TRACE("both present: nothing is copied");
    root_.write_file(info(2), "kept too");
    CLightRoomPlugIn plugin;
    EXPECT_EQ(plugin.Install(false), 0);
    EXPECT_EQ(root_.read_file(info(2)), "kept too");
  }
}

// The plug-in is installed only when it stands in every variant: a variant whose copy failed fails
// the install, whichever it is, and the variant copied stays.
TEST_F(LightroomPlugInTest, InstallAnswersTheFirstVariantThatFailed) {
  for (const char* match : {"*Classic/Modules/*", "*Classic CC/Modules/*"}) {
    SCOPED_TRACE(match);
    fs::remove_all(root_ / "Program Files");
    const auto held = standins::faults::arm(standins::faults::file_share, {.match = match});
    CLightRoomPlugIn plugin;
    EXPECT_EQ(plugin.Install(false), CPlugInBase::PLUGIN_FILE_COPY_FAILED);
    EXPECT_NE(fs::exists(plugin_folder(1) / "Info.lua"), fs::exists(plugin_folder(2) / "Info.lua"));
  }

  fs::remove_all(root_ / "Program Files");
  const auto both = standins::faults::arm(standins::faults::file_share, {.match = "*/Info.lua"});
  CLightRoomPlugIn plugin;
  EXPECT_EQ(plugin.Install(false), CPlugInBase::PLUGIN_FILE_COPY_FAILED);
}

// The uninstall answers 0 once no plug-in folder stands at its name, and fails with 11 while one
// does, after both variants were worked on.
TEST_F(LightroomPlugInTest, UninstallRemovesBothVariantsAndFailsOnlyWhileANameHoldsAPlugIn) {
  CLightRoomPlugIn plugin;
  {
    LogCapture log;
    EXPECT_EQ(plugin.UnInstall(), 0);
    EXPECT_EQ(log.matching("could not find path").size(), 1u);
  }
  install_variant(1, "VERSION = { major=7, minor=1, build=202, },");
  install_variant(2, "VERSION = { major=7, minor=1, build=202, },");
  const fs::path modules = plugin_folder(1).parent_path();
  {
    // A file held open elsewhere: the plug-in's name is free all the same (its folder was set aside
    // whole before its removal began), and only the folder set aside keeps what could not go.
    const auto held =
        standins::faults::arm(standins::faults::file_delete, {.match = "*Classic/Modules/*/Info.lua"});
    LogCapture log;
    EXPECT_EQ(plugin.UnInstall(), 0);
    EXPECT_EQ(log.matching("failed to delete path").size(), 0u);
    EXPECT_EQ(
        log.matching(plugin_folder(1).string() + " is gone from its name; the rest is removed later").size(),
        1u);
    EXPECT_FALSE(fs::exists(plugin_folder(1)));
    EXPECT_FALSE(plugin.IsInstalled());
    EXPECT_FALSE(fs::is_empty(modules));
    EXPECT_FALSE(fs::exists(plugin_folder(2)));  // the failure does not stop the second variant
  }
  // The next run finishes the removal.
  EXPECT_EQ(plugin.UnInstall(), 0);
  EXPECT_TRUE(fs::is_empty(modules));

  install_variant(1, "VERSION = { major=7, minor=1, build=202, },");
  install_variant(2, "VERSION = { major=7, minor=1, build=202, },");
  {
    // Variant 1's folder in use, so that it cannot be set aside: it stays whole at its name, where
    // Lightroom Classic still loads it.
    const auto in_use = standins::faults::arm(standins::faults::file_rename,
                                              {.match = "*Classic/Modules/NorvCorvidaPlusLrC.lrplugin"});
    const auto before = payload::snapshot(plugin_folder(1));
    LogCapture log;
    EXPECT_EQ(plugin.UnInstall(), CPlugInBase::EXTENSION_DELETE_FAILED);
    EXPECT_EQ(log.matching("failed to delete path " + plugin_folder(1).string()).size(), 1u);
    EXPECT_EQ(payload::snapshot(plugin_folder(1)), before);
    EXPECT_TRUE(plugin.IsInstalled());
    EXPECT_FALSE(fs::exists(plugin_folder(2)));  // the failure does not stop the second variant
  }
  EXPECT_EQ(plugin.UnInstall(), 0);
  EXPECT_FALSE(plugin.IsInstalled());
}

// Every user's Lightroom Classic loads what lies in its Modules folder. One that another account
// can change, or that such an account replaced by a link of its own (to a folder of root's
// elsewhere), is no place for root to remove anything from: that account could have put a link
// where root removes, leading to anything of root's. Nothing is removed there, nor where the link
// leads; the log says why, and the uninstall answers 0: what stands there does not count as
// installed.
TEST_F(LightroomPlugInTest, UninstallRemovesNothingFromAModulesFolderOtherAccountsCanChange) {
  const fs::path elsewhere = root_ / "Program Files/Other Vendor/Modules";
  struct Case {
    const char* why;
    std::function<void(const fs::path& modules)> change;
    fs::path kept;       // what must stay as it is: the Modules folder, or where the link leads
    const char* reason;  // a part of the logged reason; null: any
  };
  const fs::path modules = plugin_folder(1).parent_path();
  const Case cases[] = {
      {"writable by every account", [](const fs::path& folder) { fs::permissions(folder, fs::perms(0777)); },
       modules, "writable by other accounts"},
      {"a sticky folder every account may write",
       [](const fs::path& folder) { fs::permissions(folder, fs::perms(01777)); }, modules,
       "a sticky folder other accounts may write"},
      {"another account's link to a folder of root's",
       [&](const fs::path& folder) {
         fs::create_directories(elsewhere.parent_path());
         fs::copy(folder, elsewhere, fs::copy_options::recursive);
         payload::plant_other_accounts_link(folder, elsewhere);
       },
       elsewhere, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(root_ / "Program Files");
    install_variant(1, "VERSION = { major=7, minor=1, build=202, },");
    c.change(modules);
    const auto before = payload::snapshot(c.kept);
    ASSERT_EQ(before.count("NorvCorvidaPlusLrC.lrplugin/Info.lua"), 1u);

    CLightRoomPlugIn plugin;
    LogCapture log;
    EXPECT_EQ(plugin.UnInstall(), 0);
    EXPECT_EQ(payload::snapshot(c.kept), before) << "nothing removed";
    EXPECT_EQ(log.matching("failed to delete path " + plugin_folder(1).string()).size(), 1u);
    const auto refused =
        log.matching("LightRoom PlugIn::UnInstall: " + plugin_folder(1).string() + " not removed: ");
    EXPECT_EQ(refused.size(), 1u);
    if (c.reason != nullptr && !refused.empty()) {
      EXPECT_NE(refused.front().text.find(c.reason), std::string::npos) << refused.front().text;
    }
  }
}

TEST_F(LightroomPlugInTest, InfoLuaVersionAgainstTheIncomingVersion) {
  struct Case {
    const char* table;
    const wchar_t* incoming;
    int result;
  };
  const Case cases[] = {
      {"VERSION = { major=7, minor=1, revision=0, build=202, },", L"7.1.202",
       CPlugInBase::UPGRADE_NOT_NEEDED},
      {"VERSION = { major=7, minor=1, revision=0, build=202, },", L"7.1.203", CPlugInBase::UPGRADE_NEEDED},
      // No incoming version (it could not be read): the installed one is not judged current.
      {"VERSION = { major=7, minor=1, revision=0, build=202, },", L"",
       CPlugInBase::INCOMING_VERSION_UNREADABLE},
      {"VERSION = { major=7, minor=1, revision=0, build=202 }", L"7.1.202",
       CPlugInBase::INSTALLED_VERSION_UNREADABLE},
      {"VERSION = { major = 7, minor = 1, build = 202, },", L"7.1.202",
       CPlugInBase::INSTALLED_VERSION_UNREADABLE},
      {"VERSION={ major=7, minor=1, build=202, },", L"7.1.202", CPlugInBase::INSTALLED_VERSION_UNREADABLE},
  };
  // lightroom_info ends the table with "\n}" and no further comma, so a build without its own
  // comma finds none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    install_variant(1, c.table);
    install_variant(2, c.table);
    CLightRoomPlugIn plugin;
    LogCapture log;
    EXPECT_EQ(plugin.IsUpgradeNeeded(c.incoming), c.result);
    EXPECT_TRUE(log.matching("failed to copy").empty());
  }
}

// Info.lua is read only from a Modules folder no other account can change, and only as a regular
// file reached without a link; anything else answers 261, with the reason logged, and copies
// nothing into the data folder. In a Modules folder that is refused nothing counts as installed at
// all: the answer is 28 (no plug-in), with the refusal logged, and no file is read or written.
TEST_F(LightroomPlugInTest, InfoLuaIsReadOnlyAsARegularFileOfAHostFolderRootAloneCanChange) {
  struct Case {
    const char* why;
    std::function<void(const fs::path& plugin)> arrange;
    const char* reason;  // a part of the logged reason
    bool host_refused = false;
  };
  const fs::path secret = root_ / "secret.lua";
  root_.write_file("secret.lua", payload::lightroom_info("VERSION = { major=9, minor=9, build=9, },"));
  fs::permissions(secret, fs::perms(0600));
  const Case cases[] = {
      {"a FIFO at Info.lua's name",
       [](const fs::path& at) {
         fs::remove(at / "Info.lua");
         ASSERT_EQ(::mkfifo((at / "Info.lua").c_str(), 0644), 0);
       },
       "not a regular file"},
      {"a link at Info.lua's name to a file only root may read",
       [&](const fs::path& at) {
         fs::remove(at / "Info.lua");
         fs::create_symlink(secret, at / "Info.lua");
       },
       "a link"},
      {"the Modules folder writable by every account",
       [](const fs::path& at) { fs::permissions(at.parent_path(), fs::perms(0777)); },
       "writable by other accounts", true},
  };
  const fs::path scratch = payload::data_folder(root_.path()) / "Plugins/Info.lua";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(root_ / "Program Files");
    install_variant(1, "VERSION = { major=7, minor=1, build=202, },");
    // Beside a current variant 2, so that the answer is variant 1's; a refused Modules folder holds
    // nothing, so there is no plug-in at all.
    if (!c.host_refused) install_variant(2, "VERSION = { major=7, minor=1, build=202, },");
    c.arrange(plugin_folder(1));
    root_.write_file(fs::relative(scratch, root_.path()), "an earlier scratch copy");
    CLightRoomPlugIn plugin;
    LogCapture log;
    EXPECT_EQ(plugin.IsUpgradeNeeded(L"7.1.202"),
              c.host_refused ? CPlugInBase::UPGRADE_NOT_NEEDED : CPlugInBase::INSTALLED_VERSION_UNREADABLE);
    const std::string presence =
        "CPlugInBase::IsInstalledPlugInFolder: nothing at " + plugin_folder(1).string();
    const auto refused = log.matching(
        c.host_refused ? presence : "LightRoom: IsUpgradeNeeded: the installed description is not read: ");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].text.find(c.reason), std::string::npos) << refused[0].text;
    if (c.host_refused) {
      EXPECT_EQ(root_.read_file(fs::relative(scratch, root_.path())), "an earlier scratch copy");
    } else {
      // Variant 2's, read after variant 1's: nothing was copied from what stands in variant 1.
      EXPECT_EQ(root_.read_file(fs::relative(scratch, root_.path())), root_.read_file(info(2)));
    }
  }
}

// The plug-in is current only when it stands in both variants at the incoming version: either
// variant of another version, or missing beside the other (an install puts it into both), asks for
// an upgrade; one that cannot be read answers 261 unless the other asks for an upgrade.
TEST_F(LightroomPlugInTest, EveryVariantIsCompared) {
  constexpr const char* kCurrent = "VERSION = { major=7, minor=1, build=202, },";
  constexpr const char* kOld = "VERSION = { major=6, minor=0, build=1, },";
  constexpr const char* kUnreadable = "VERSION = { major=7 }";
  struct Case {
    const char* variant1;  // nullptr: no plug-in in that variant
    const char* variant2;
    int result;
  };
  const Case cases[] = {
      {kCurrent, kCurrent, CPlugInBase::UPGRADE_NOT_NEEDED},
      {kCurrent, kOld, CPlugInBase::UPGRADE_NEEDED},
      {kOld, kCurrent, CPlugInBase::UPGRADE_NEEDED},
      {nullptr, kCurrent, CPlugInBase::UPGRADE_NEEDED},
      {kCurrent, nullptr, CPlugInBase::UPGRADE_NEEDED},
      {nullptr, kOld, CPlugInBase::UPGRADE_NEEDED},
      {kUnreadable, kCurrent, CPlugInBase::INSTALLED_VERSION_UNREADABLE},
      {kUnreadable, kOld, CPlugInBase::UPGRADE_NEEDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.variant1 ? c.variant1 : "none") << " / "
                                    << (c.variant2 ? c.variant2 : "none"));
    fs::remove_all(root_ / "Program Files");
    if (c.variant1 != nullptr) install_variant(1, c.variant1);
    if (c.variant2 != nullptr) install_variant(2, c.variant2);
    CLightRoomPlugIn plugin;
    EXPECT_EQ(plugin.IsUpgradeNeeded(L"7.1.202"), c.result);
  }
  {
    SCOPED_TRACE("variant 2's Modules folder writable by every account: left out, not missing");
    fs::remove_all(root_ / "Program Files");
    install_variant(1, kCurrent);
    fs::create_directories(plugin_folder(2).parent_path());
    fs::permissions(plugin_folder(2).parent_path(), fs::perms(0777));
    CLightRoomPlugIn plugin;
    EXPECT_EQ(plugin.IsUpgradeNeeded(L"7.1.202"), CPlugInBase::UPGRADE_NOT_NEEDED);
  }
  fs::remove_all(root_ / "Program Files");
  CLightRoomPlugIn plugin;
  LogCapture log;
  EXPECT_EQ(plugin.IsUpgradeNeeded(L"7.1.202"), CPlugInBase::UPGRADE_NOT_NEEDED);
  EXPECT_EQ(log.matching("LightRoom: IsUpgradeNeeded: Lua path").size(), 1u);
}

// A variant whose version cannot be read is never replaced: nothing tells what it is. The upgrade
// fails for it, whether the check found it so or only the upgrade's second look did, and an older
// variant beside it is replaced all the same.
TEST_F(LightroomPlugInTest, AVariantWhoseVersionCannotBeReadFailsTheUpgradeAndStays) {
  constexpr const char* kOld = "VERSION = { major=6, minor=0, build=1, },";
  constexpr const char* kCurrent = "VERSION = { major=7, minor=1, build=202, },";
  // A full disk under the scratch copy of Info.lua in the data folder.
  const standins::faults::spec kScratch{.match = "*/Plugins/.Info.lua.*", .error = 28};
  constexpr int kFailed = CPlugInBase::COPY_FAILED;
  const struct {
    const char* why;
    const char* variant1;  // null: no Info.lua
    const char* variant2;
    std::optional<standins::faults::spec> scratch_copy_fails;  // the copies of Info.lua that fail
    int result;
    bool variant2_replaced;
  } cases[] = {
      {"no Info.lua in either variant", nullptr, nullptr, std::nullopt, kFailed, false},
      {"no Info.lua in one, the other current", nullptr, kCurrent, std::nullopt, kFailed, false},
      {"no Info.lua in one, the other older", nullptr, kOld, std::nullopt, kFailed, true},
      // Blanks that Lua allows around a number are no part of it: variant 1 is current.
      {"blanks around the numbers, the other older", "VERSION = { major= 7 , minor=1,build=202\t, },", kOld,
       std::nullopt, CPlugInBase::SUCCESS, true},
      {"both older, every scratch copy failing", kOld, kOld, kScratch, kFailed, false},
      // The upgrade's check stops at the older variant 1; the read of variant 1 as it is replaced
      // fails, the read of variant 2 does not.
      {"both older, the scratch copy failing as variant 1 is replaced", kOld, kOld,
       standins::faults::spec{.match = kScratch.match, .pass = 1, .times = 1, .error = 28}, kFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(root_ / "Program Files");
    install_variant(1, c.variant1 != nullptr ? c.variant1 : kOld);
    if (c.variant1 == nullptr) fs::remove(root_ / info(1));
    install_variant(2, c.variant2 != nullptr ? c.variant2 : kOld);
    if (c.variant2 == nullptr) fs::remove(root_ / info(2));
    const auto first = payload::snapshot(plugin_folder(1));
    const auto second = payload::snapshot(plugin_folder(2));
    std::optional<standins::faults::armed> full_disk;
    if (c.scratch_copy_fails)
      full_disk.emplace(standins::faults::arm(standins::faults::fs_write, *c.scratch_copy_fails));
    CLightRoomPlugIn plugin;
    EXPECT_EQ(plugin.Upgrade(L"7.1.202", false), c.result);
    EXPECT_EQ(payload::snapshot(plugin_folder(1)), first);
    if (c.variant2_replaced) {
      EXPECT_EQ(
          root_.read_file(info(2)),
          root_.read_file(fs::relative(payload::data_folder(root_.path()) /
                                           "Plugins/LightroomClassic/NorvCorvidaPlusLrC.lrplugin/Info.lua",
                                       root_.path())));
    } else {
      EXPECT_EQ(payload::snapshot(plugin_folder(2)), second);
    }
  }
}

TEST_F(LightroomPlugInTest, UpgradeReinstallsAnOutdatedPlugIn) {
  install_variant(1, "VERSION = { major=7, minor=0, build=100, },");
  CLightRoomPlugIn plugin;
  EXPECT_EQ(plugin.Upgrade(L"7.1.202", true), 16);
  EXPECT_EQ(plugin.IsUpgradeNeeded(L"7.1.202"), CPlugInBase::UPGRADE_NOT_NEEDED);
  EXPECT_TRUE(fs::exists(plugin_folder(2) / "Info.lua"));
}

}  // namespace
