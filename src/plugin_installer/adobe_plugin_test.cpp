#include "plugin_installer/adobe_plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standins/clock.h"
#include "standins/faults.h"
#include "testing/log_capture.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"
#include "testing/without_proc.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::SystemRootTest;
namespace payload = testing_support::plugin_payload;

constexpr const wchar_t* kAdobeGuid = L"18f4ca02ad3f3a1b";
constexpr const wchar_t* kIllustratorGuid = L"5c018ceeb4979712";

// Writes an ordinary installed manifest into the extension folder `at`.
void WriteOrdinaryManifest(const fs::path& at) {
  std::ofstream(at / "CSXS/manifest.xml") << payload::cep_manifest("1.60.0.0");
}

class AdobePlugInTest : public SystemRootTest {
 protected:
  void SetUp() override {
    payload::write_payload(root_.path());
    payload::add_cep_host(root_.path());
  }
  fs::path extension() const { return payload::cep_extension_folder(root_.path()); }
  fs::path aip(int year) const { return payload::illustrator_plugin_file(root_.path(), year); }
  void install_extension(const std::string& manifest_version) const {
    root_.write_file(fs::relative(extension() / "CSXS/manifest.xml", root_.path()),
                     payload::cep_manifest(manifest_version));
  }
  static std::size_t count(const LogCapture& log, const std::string& fragment) {
    return log.matching(fragment).size();
  }
  standins::clock::virtual_time clock_ = standins::clock::use_virtual();
};

TEST_F(AdobePlugInTest, IsThisYouRemembersEveryRequestedGuid) {
  CAdobePlugIn plugin;
  EXPECT_EQ(plugin.m_nPlugInBit, 8u);
  EXPECT_EQ(plugin.m_bAdminOnly, 1);
  EXPECT_EQ(plugin.m_strInstallPath, extension().wstring());
  for (const wchar_t* guid : {kAdobeGuid, L"5C018CEEB4979712", L"4af460473371b9c6", L"f1fc90be063306ef"}) {
    EXPECT_TRUE(plugin.IsThisYou(guid));
    EXPECT_EQ(plugin.m_strRequestedGuid, guid);
  }
  EXPECT_FALSE(plugin.IsThisYou(L"5c018ceeb497971"));
  EXPECT_EQ(plugin.m_strRequestedGuid, L"5c018ceeb497971");
  EXPECT_FALSE(plugin.IsThisYou(L"d53155da84dfb749"));
}

TEST_F(AdobePlugInTest, InstallCopiesTheExtensionAndTheIllustratorFilesOfTheRequest) {
  {
    SCOPED_TRACE("the CEP GUID: the extension only");
    payload::add_illustrator(root_.path(), 2022);
    CAdobePlugIn plugin;
    plugin.IsThisYou(kAdobeGuid);
    EXPECT_FALSE(plugin.IsInstalled());
    EXPECT_EQ(plugin.Install(false), 0);
    EXPECT_TRUE(plugin.IsInstalled());
    EXPECT_EQ(root_.read_file(fs::relative(extension() / "CSXS/manifest.xml", root_.path())),
              payload::cep_manifest("1.70.4.0"));
    EXPECT_FALSE(fs::exists(aip(2022)));
  }
  {
    SCOPED_TRACE("the Illustrator GUID with Illustrator 2022 only: the extension stays, one .aip");
    CAdobePlugIn plugin;
    plugin.IsThisYou(kIllustratorGuid);
    LogCapture log;
    EXPECT_EQ(plugin.Install(false), 0);
    EXPECT_EQ(root_.read_file(fs::relative(aip(2022), root_.path())), "aip payload");
    EXPECT_EQ(count(log, "could not file Illustrator AIP path"), 3u);
    for (const int year : {2020, 2021, 2023}) EXPECT_FALSE(fs::exists(aip(year).parent_path())) << year;
  }
  {
    SCOPED_TRACE("an .aip of ours of another version is replaced");
    root_.write_file(fs::relative(aip(2022), root_.path()), "older aip");
    CAdobePlugIn plugin;
    plugin.IsThisYou(kIllustratorGuid);
    EXPECT_EQ(plugin.Install(false), 0);
    EXPECT_EQ(root_.read_file(fs::relative(aip(2022), root_.path())), "aip payload");
  }
}

// An Illustrator file of ours (a regular file at the plug-in file's name, root's or this account's)
// that is not the payload's (an upgrade could not replace it, or was cut short) makes the upgrade
// check answer that an upgrade is needed, and every install replaces it, whatever the GUID; it is
// never put where none stood but for the Illustrator GUID, and nothing else in the Plug-ins folder
// is touched: another vendor's file, a user's copy under another name, another account's file at the
// name, anything in a Plug-ins folder that another account can change.
TEST_F(AdobePlugInTest, AnIllustratorFileOfOursOfAnotherVersionIsCountedAndReplaced) {
  struct Case {
    const char* why;
    const wchar_t* guid;
    std::string content;       // at the plug-in file's name in the 2021 folder; empty: none
    bool nobodys = false;      // that file is another account's
    bool open_folder = false;  // the 2021 Plug-ins folder is writable by every account
    int upgrade_check;         // IsUpgradeNeeded, the extension being current
    std::string after;         // the 2021 file after the install; empty: none
  };
  constexpr int kNeeded = CPlugInBase::UPGRADE_NEEDED;
  constexpr int kNotNeeded = CPlugInBase::UPGRADE_NOT_NEEDED;
  const Case cases[] = {
      {"ours, older, the Illustrator GUID", kIllustratorGuid, "older aip", false, false, kNeeded,
       "aip payload"},
      {"ours, older, the CEP GUID", kAdobeGuid, "older aip", false, false, kNeeded, "aip payload"},
      {"ours, longer than the payload's", kAdobeGuid, "aip payload and more", false, false, kNeeded,
       "aip payload"},
      {"ours, the payload's", kAdobeGuid, "aip payload", false, false, kNotNeeded, "aip payload"},
      {"none, the CEP GUID: none is put there", kAdobeGuid, "", false, false, kNotNeeded, ""},
      {"another account's, older", kIllustratorGuid, "older aip", true, false, kNotNeeded, "older aip"},
      {"ours, older, in a Plug-ins folder every account may write", kAdobeGuid, "older aip", false, true,
       kNotNeeded, "older aip"},
  };
  install_extension("1.70.4.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.nobodys && ::geteuid() != 0) continue;  // only root can give a file to another account
    fs::remove_all(root_ / "Program Files/Adobe");
    for (const int year : {2021, 2022}) payload::add_illustrator(root_.path(), year);
    const fs::path folder = aip(2021).parent_path();
    root_.write_file(fs::relative(aip(2022), root_.path()), "aip payload");
    root_.write_file(fs::relative(folder / "OtherVendorAi2020.aip", root_.path()), "another vendor's");
    root_.write_file(fs::relative(folder / "NorvCorvidaPlusAi2020 copy.aip", root_.path()), "a user's copy");
    if (!c.content.empty()) root_.write_file(fs::relative(aip(2021), root_.path()), c.content);
    if (c.nobodys) {
      ASSERT_EQ(::chown(aip(2021).c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ::stat(aip(2022).c_str(), &before);
    if (c.open_folder) fs::permissions(folder, fs::perms(0777));

    CAdobePlugIn plugin;
    EXPECT_EQ(plugin.IsUpgradeNeeded(L"1.70.4"), c.upgrade_check);
    plugin.IsThisYou(c.guid);
    EXPECT_EQ(plugin.Install(false), 0);
    if (c.after.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(aip(2021))));
    } else {
      EXPECT_EQ(root_.read_file(fs::relative(aip(2021), root_.path())), c.after);
    }
    EXPECT_EQ(plugin.IsUpgradeNeeded(L"1.70.4"), kNotNeeded);
    struct stat after {};
    ::stat(aip(2022).c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the payload's file was written again";
    EXPECT_EQ(root_.read_file(fs::relative(folder / "OtherVendorAi2020.aip", root_.path())),
              "another vendor's");
    EXPECT_EQ(root_.read_file(fs::relative(folder / "NorvCorvidaPlusAi2020 copy.aip", root_.path())),
              "a user's copy");
  }
}

TEST_F(AdobePlugInTest, InstallWithoutAnyIllustratorLogsFourSkips) {
  CAdobePlugIn plugin;
  plugin.IsThisYou(kIllustratorGuid);
  LogCapture log;
  EXPECT_EQ(plugin.Install(false), 0);
  EXPECT_EQ(count(log, "could not file Illustrator AIP path"), 4u);
  EXPECT_TRUE(fs::is_directory(extension()));
}

TEST_F(AdobePlugInTest, CopyFailuresGiveTheirCodes) {
  payload::add_illustrator(root_.path(), 2021);
  {
    const auto full =
        standins::faults::arm(standins::faults::fs_write, {.match = "*NorvCorvidaPlusAi2020.aip*"});
    CAdobePlugIn plugin;
    plugin.IsThisYou(kIllustratorGuid);
    EXPECT_EQ(plugin.Install(false), CPlugInBase::PLUGIN_FILE_COPY_FAILED);
    EXPECT_TRUE(fs::is_directory(extension()));  // nothing is rolled back
  }
  fs::remove_all(extension());
  fs::remove_all(payload::data_folder(root_.path()) / "Plugins/CEP");
  CAdobePlugIn plugin;
  plugin.IsThisYou(kIllustratorGuid);
  EXPECT_EQ(plugin.Install(false), CPlugInBase::COPY_FAILED);
  EXPECT_FALSE(fs::exists(aip(2021)));  // the Illustrator step is skipped after a failed CEP copy
}

TEST_F(AdobePlugInTest, AnExtensionCopyThatFailedIsNotTakenForAnInstalledExtension) {
  {
    const auto in_use = standins::faults::arm(standins::faults::file_share, {.match = "*/index.html"});
    CAdobePlugIn plugin;
    plugin.IsThisYou(kAdobeGuid);
    EXPECT_EQ(plugin.Install(false), CPlugInBase::COPY_FAILED);
  }
  CAdobePlugIn plugin;
  plugin.IsThisYou(kAdobeGuid);
  EXPECT_FALSE(plugin.IsInstalled());
  EXPECT_EQ(plugin.IsUpgradeNeeded(L"1.70.5"), CPlugInBase::UPGRADE_NOT_NEEDED);
  EXPECT_EQ(plugin.Install(false), 0);
  EXPECT_EQ(root_.read_file(fs::relative(extension() / "index.html", root_.path())), "<html></html>\n");
  EXPECT_EQ(root_.read_file(fs::relative(extension() / "CSXS/manifest.xml", root_.path())),
            payload::cep_manifest("1.70.4.0"));
}

// The .aip is written under a temporary name and renamed over the plug-in's name: a link planted
// there is replaced as a name, never written through, and a copy that fails leaves the folder as it
// was, without a temporary file.
TEST_F(AdobePlugInTest, TheIllustratorFileIsNeverWrittenThroughALinkAtItsName) {
  const fs::path folder = payload::add_illustrator(root_.path(), 2022);
  const fs::path elsewhere = root_ / "elsewhere.aip";
  struct Case {
    const char* why;
    bool dangling_link;  // a link to `elsewhere`, which does not exist, at the plug-in's name
    std::string_view fault_point;
    const char* fault_match;
    int result;
  };
  const Case cases[] = {
      {"a dangling link is replaced by the file", true, {}, "", 0},
      {"the temporary file cannot be written", false, standins::faults::fs_write,
       "*NorvCorvidaPlusAi2020.aip*", CPlugInBase::PLUGIN_FILE_COPY_FAILED},
      {"the rename over the name is refused", false, standins::faults::file_rename,
       "*/NorvCorvidaPlusAi2020.aip", CPlugInBase::PLUGIN_FILE_COPY_FAILED},
      {"the rename over a dangling link is refused", true, standins::faults::file_rename,
       "*/NorvCorvidaPlusAi2020.aip", CPlugInBase::PLUGIN_FILE_COPY_FAILED},
      {"the temporary file cannot be written to the disk", false, standins::faults::fs_sync,
       "*/.NorvCorvidaPlusAi2020.aip.*", CPlugInBase::PLUGIN_FILE_COPY_FAILED},
      {"the folder cannot be written to the disk after the rename", false, standins::faults::fs_sync,
       "*/Plug-ins", CPlugInBase::PLUGIN_FILE_COPY_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove(aip(2022));
    if (c.dangling_link) fs::create_symlink(elsewhere, aip(2022));
    CAdobePlugIn plugin;
    {
      std::optional<standins::faults::armed> fault;
      if (!c.fault_point.empty())
        fault.emplace(standins::faults::arm(c.fault_point, {.match = c.fault_match}));
      EXPECT_EQ(plugin.ProcessAIPFiles(2022), c.result);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    if (c.result == 0) {
      EXPECT_EQ(names, std::vector<std::string>{"NorvCorvidaPlusAi2020.aip"});
      EXPECT_FALSE(fs::is_symlink(aip(2022)));
      EXPECT_EQ(root_.read_file(fs::relative(aip(2022), root_.path())), "aip payload");
    } else if (c.dangling_link) {
      EXPECT_EQ(names, std::vector<std::string>{"NorvCorvidaPlusAi2020.aip"});
      EXPECT_TRUE(fs::is_symlink(aip(2022))) << "the link stays as it was";
    } else {
      EXPECT_TRUE(names.empty()) << "no temporary file is left";
    }
  }
}

// The .aip copied is the file the payload check opened, read through its descriptor: also where
// /proc is not mounted (a container or a mount namespace without it).
TEST_F(AdobePlugInTest, TheIllustratorFileIsCopiedFromTheCheckedFileWithoutProc) {
  payload::add_illustrator(root_.path(), 2022);
  int result = -1;
  const auto refused = testing_support::RunWithoutProc([&] {
    CAdobePlugIn plugin;
    result = plugin.ProcessAIPFiles(2022);
  });
  if (refused) GTEST_SKIP() << *refused;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(root_.read_file(fs::relative(aip(2022), root_.path())), "aip payload");
}

// Every user's Illustrator loads what lies in its Plug-ins folder. One that another account can
// change is no place for root to write in (that account could take the temporary name, or put a
// link there), and a sticky folder is no exception; nor is one that such an account replaced, or
// whose Illustrator folder it replaced, by a link of its own to a folder of root's elsewhere. The
// .aip is not copied, nothing is written there nor where the link leads, and the log says why.
TEST_F(AdobePlugInTest, TheIllustratorFileIsCopiedOnlyIntoAPlugInsFolderNoOtherAccountCanChange) {
  const fs::path elsewhere = root_ / "Program Files/Other Vendor";
  // Another account's link in place of `folder`, to a folder of root's that holds what it held.
  const auto link_to_roots_folder = [&](const fs::path& folder) {
    fs::create_directories(elsewhere);
    fs::copy(folder, elsewhere / folder.filename(), fs::copy_options::recursive);
    payload::plant_other_accounts_link(folder, elsewhere / folder.filename());
  };
  struct Case {
    const char* why;
    std::function<void(const fs::path& plugins)> change;
    const char* reason;  // a part of the logged reason; null: any
  };
  const Case cases[] = {
      {"writable by every account",
       [](const fs::path& plugins) { fs::permissions(plugins, fs::perms(0777)); },
       "writable by other accounts"},
      {"a sticky folder every account may write",
       [](const fs::path& plugins) { fs::permissions(plugins, fs::perms(01777)); },
       "a sticky folder other accounts may write"},
      {"another account's link to a folder of root's", link_to_roots_folder, nullptr},
      {"its Illustrator folder another account's link to a folder of root's",
       [&](const fs::path& plugins) { link_to_roots_folder(plugins.parent_path()); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(root_ / "Program Files");
    const fs::path plugins = payload::add_illustrator(root_.path(), 2022);
    c.change(plugins);
    // Links are not followed: where a link leads is looked at in the folder of root's itself.
    const auto before = payload::snapshot(root_ / "Program Files");

    CAdobePlugIn plugin;
    LogCapture log;
    EXPECT_EQ(plugin.ProcessAIPFiles(2022), CPlugInBase::PLUGIN_FILE_COPY_FAILED);
    EXPECT_EQ(payload::snapshot(root_ / "Program Files"), before) << "nothing written";
    const auto refused =
        log.matching("AdobePlugIn::ProcessAIPFiles: nothing copied into " + plugins.string());
    EXPECT_EQ(refused.size(), 1u);
    if (c.reason != nullptr && !refused.empty()) {
      EXPECT_NE(refused.front().text.find(c.reason), std::string::npos) << refused.front().text;
    }
  }
}

// An upgrade replaces in place only the parts that are not the incoming version: the older
// extension and the older Illustrator file, each made whole before it takes the old one's name. The
// current Illustrator file stands as it was (the same file), and no file is put where none stood. A
// part that cannot be replaced keeps its older version, whole, while the others are replaced all
// the same; the upgrade answers the failure (11 when the older part would not give up its name, as
// when in use elsewhere), and the next upgrade replaces what is left.
TEST_F(AdobePlugInTest, AnUpgradeReplacesOnlyTheOlderPartsEachInPlace) {
  struct Case {
    const char* why;
    std::string_view point;  // empty: none
    const char* match;
    int result;
    bool extension_replaced;
    bool older_file_replaced;
  };
  const Case cases[] = {
      {"nothing fails", {}, "", 0, true, true},
      {"the older extension cannot be set aside", standins::faults::file_rename,
       "*/extensions/NorvCorvidaPlusAdobe", CPlugInBase::EXTENSION_DELETE_FAILED, false, true},
      {"the incoming extension's staging folder cannot be made", standins::faults::folder_create,
       "*/extensions/.plugin-copy-*", CPlugInBase::COPY_FAILED, false, true},
      {"the older Illustrator file is held", standins::faults::file_rename,
       "*/Adobe Illustrator 2022/Plug-ins/NorvCorvidaPlusAi2020.aip", CPlugInBase::EXTENSION_DELETE_FAILED,
       true, false},
      {"the incoming Illustrator file cannot be written", standins::faults::fs_write,
       "*/Plug-ins/.NorvCorvidaPlusAi2020.aip.*", CPlugInBase::PLUGIN_FILE_COPY_FAILED, true, false},
      // The incoming file has replaced the older one, which is gone: it stays at the name.
      {"the Plug-ins folder cannot be written to the disk after the rename", standins::faults::fs_sync,
       "*/Adobe Illustrator 2022/Plug-ins", CPlugInBase::PLUGIN_FILE_COPY_FAILED, true, true},
  };
  const auto names_in = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    return names;
  };
  const auto inode = [](const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info.st_ino;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(root_ / "Program Files");
    payload::add_cep_host(root_.path());
    install_extension("1.60.0.0");
    root_.write_file(fs::relative(extension() / "index.html", root_.path()), "the old version's page");
    const auto old_extension = payload::snapshot(extension());
    const auto incoming_extension =
        payload::snapshot(payload::data_folder(root_.path()) / "Plugins/CEP/NorvCorvidaPlusAdobe");
    for (const int year : {2020, 2021, 2022}) payload::add_illustrator(root_.path(), year);
    root_.write_file(fs::relative(aip(2021), root_.path()), "aip payload");
    root_.write_file(fs::relative(aip(2022), root_.path()), "older aip");
    const ino_t current = inode(aip(2021));
    {
      std::optional<standins::faults::armed> fault;
      if (!c.point.empty()) fault.emplace(standins::faults::arm(c.point, {.match = c.match}));
      CAdobePlugIn plugin;
      EXPECT_EQ(plugin.Upgrade(L"1.70.4", false), c.result);
    }
    EXPECT_EQ(payload::snapshot(extension()), c.extension_replaced ? incoming_extension : old_extension);
    EXPECT_EQ(root_.read_file(fs::relative(aip(2022), root_.path())),
              c.older_file_replaced ? "aip payload" : "older aip");
    EXPECT_EQ(inode(aip(2021)), current) << "the current file was copied again";
    EXPECT_FALSE(fs::exists(fs::symlink_status(aip(2020))));
    EXPECT_EQ(names_in(extension().parent_path()), std::vector<std::string>{"NorvCorvidaPlusAdobe"});
    EXPECT_EQ(names_in(aip(2022).parent_path()), std::vector<std::string>{"NorvCorvidaPlusAi2020.aip"});

    CAdobePlugIn next;
    EXPECT_EQ(next.Upgrade(L"1.70.4", false),
              c.extension_replaced && c.older_file_replaced ? CPlugInBase::UPGRADE_SKIPPED : 0);
    EXPECT_EQ(payload::snapshot(extension()), incoming_extension);
    EXPECT_EQ(root_.read_file(fs::relative(aip(2022), root_.path())), "aip payload");
    EXPECT_EQ(inode(aip(2021)), current);
  }
}

// An upgrade that cannot read what it would install fails, and no part is taken for current
// without it: without the incoming version nothing is judged or replaced; without the payload's
// Illustrator file, a file of ours cannot be shown current, so it counts as an upgrade needed and
// its replacement fails, leaving it as it stood. The extension, judged by a version that was read,
// is replaced as usual.
// An upgrade that cannot tell whether a part is current, with the incoming or the installed
// version unreadable, fails and replaces nothing; a part that can be read when the upgrade is
// decided but not as it is replaced fails and stays, while the other parts are replaced. Without
// the payload's Illustrator file, an .aip of ours cannot be shown current, and its replacement
// fails.
TEST_F(AdobePlugInTest, AnUpgradeThatCannotReadAVersionFailsAndLeavesThatPartAsItStood) {
  constexpr int kNoFault = -1;
  const std::string older = payload::cep_manifest("1.60.0.0");
  const struct {
    const char* why;
    const wchar_t* incoming;
    bool without_payload_file;
    std::optional<std::string> manifest;  // the installed manifest's text; none: removed
    int scratch_copies_first;             // scratch copies of the manifest that pass before every other fails
    int check;                            // IsUpgradeNeeded
    int result;                           // Upgrade
    bool extension_replaced;
    bool aip_replaced;
  } cases[] = {
      {"no incoming version", L"", false, older, kNoFault, CPlugInBase::INCOMING_VERSION_UNREADABLE,
       CPlugInBase::COPY_FAILED, false, false},
      {"an incoming version of four parts", L"1.70.4.0", false, older, kNoFault,
       CPlugInBase::INCOMING_VERSION_UNREADABLE, CPlugInBase::COPY_FAILED, false, false},
      {"no payload file, the extension current", L"1.70.4", true, payload::cep_manifest("1.70.4.0"), kNoFault,
       CPlugInBase::UPGRADE_NEEDED, CPlugInBase::PLUGIN_FILE_COPY_FAILED, false, false},
      {"no payload file, the extension older", L"1.70.4", true, older, kNoFault, CPlugInBase::UPGRADE_NEEDED,
       CPlugInBase::PLUGIN_FILE_COPY_FAILED, true, false},
      {"the installed manifest gone", L"1.70.4", false, std::nullopt, kNoFault,
       CPlugInBase::INSTALLED_VERSION_UNREADABLE, CPlugInBase::COPY_FAILED, false, false},
      {"no version in the installed manifest", L"1.70.4", false, "<ExtensionManifest Version=\"7.0\"/>",
       kNoFault, CPlugInBase::INSTALLED_VERSION_UNREADABLE, CPlugInBase::COPY_FAILED, false, false},
      {"the scratch copy failing", L"1.70.4", false, older, 0, CPlugInBase::INSTALLED_VERSION_UNREADABLE,
       CPlugInBase::COPY_FAILED, false, false},
      // The check here, then the upgrade's own, pass; the read as the extension is replaced fails.
      {"the scratch copy failing as the extension is replaced", L"1.70.4", false, older, 2,
       CPlugInBase::UPGRADE_NEEDED, CPlugInBase::COPY_FAILED, false, true},
  };
  const fs::path payload_file = payload::data_folder(root_.path()) / "Plugins/AIP/NorvCorvidaPlusAi2020.aip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(root_ / "Program Files");
    payload::write_payload(root_.path());
    payload::add_cep_host(root_.path());
    install_extension("1.60.0.0");
    if (c.manifest)
      root_.write_file(fs::relative(extension() / "CSXS/manifest.xml", root_.path()), *c.manifest);
    else
      fs::remove(extension() / "CSXS/manifest.xml");
    for (const int year : {2021, 2022}) payload::add_illustrator(root_.path(), year);
    root_.write_file(fs::relative(aip(2021), root_.path()), "aip payload");
    root_.write_file(fs::relative(aip(2022), root_.path()), "older aip");
    if (c.without_payload_file) fs::remove(payload_file);
    const auto before = payload::snapshot(extension());
    std::optional<standins::faults::armed> full_disk;
    if (c.scratch_copies_first != kNoFault)
      full_disk.emplace(standins::faults::arm(
          standins::faults::fs_write,
          {.match = "*/Plugins/.manifest.xml.*", .pass = c.scratch_copies_first, .error = 28}));

    CAdobePlugIn plugin;
    EXPECT_EQ(plugin.IsUpgradeNeeded(c.incoming), c.check);
    EXPECT_EQ(plugin.Upgrade(c.incoming, false), c.result);
    if (c.extension_replaced) {
      EXPECT_EQ(root_.read_file(fs::relative(extension() / "CSXS/manifest.xml", root_.path())),
                payload::cep_manifest("1.70.4.0"));
    } else {
      EXPECT_EQ(payload::snapshot(extension()), before);
    }
    EXPECT_EQ(root_.read_file(fs::relative(aip(2021), root_.path())), "aip payload");
    EXPECT_EQ(root_.read_file(fs::relative(aip(2022), root_.path())),
              c.aip_replaced ? "aip payload" : "older aip");
  }
}

// An Illustrator file held open elsewhere stays, and Illustrator still loads it: the uninstall
// fails, once the extension and the other years' files are gone. With no extension left, the file
// is still the plug-in's to uninstall, and the next uninstall removes it.
TEST_F(AdobePlugInTest, AnIllustratorFileThatStaysFailsTheUninstallAndGoesInTheNext) {
  install_extension("1.70.4.0");
  for (const int year : {2021, 2022}) {
    payload::add_illustrator(root_.path(), year);
    root_.write_file(fs::relative(aip(year), root_.path()), "aip payload");
  }
  CAdobePlugIn plugin;
  {
    const auto held = standins::faults::arm(standins::faults::file_delete, {.match = "*2021/Plug-ins/*.aip"});
    EXPECT_TRUE(plugin.HasAnythingToUnInstall());
    EXPECT_EQ(plugin.UnInstall(), CPlugInBase::EXTENSION_DELETE_FAILED);
  }
  EXPECT_FALSE(fs::exists(extension()));
  EXPECT_TRUE(fs::exists(aip(2021)));
  EXPECT_FALSE(fs::exists(aip(2022)));
  EXPECT_FALSE(plugin.IsInstalled());

  EXPECT_TRUE(plugin.HasAnythingToUnInstall());
  EXPECT_EQ(plugin.UnInstall(), CPlugInBase::SUCCESS);
  EXPECT_FALSE(fs::exists(aip(2021)));
  EXPECT_FALSE(plugin.HasAnythingToUnInstall());
}

TEST_F(AdobePlugInTest, UpgradeReplacesAnOutdatedExtensionAndKeepsItsIllustratorFiles) {
  install_extension("1.70.3.0");
  payload::add_illustrator(root_.path(), 2023);
  root_.write_file(fs::relative(aip(2023), root_.path()), "older aip");
  CAdobePlugIn plugin;
  EXPECT_EQ(plugin.Upgrade(L"1.70.4", false), 0);
  EXPECT_EQ(root_.read_file(fs::relative(extension() / "CSXS/manifest.xml", root_.path())),
            payload::cep_manifest("1.70.4.0"));
  EXPECT_EQ(root_.read_file(fs::relative(aip(2023), root_.path())), "aip payload");
  EXPECT_EQ(plugin.Upgrade(L"1.70.4", false), CPlugInBase::UPGRADE_SKIPPED);
  EXPECT_EQ(plugin.Upgrade(L"1.70.4", true), 0);
}

// The extension's name holds the whole extension or nothing. The folder is set aside under a
// private name in one step and removed there: when it cannot be set aside, it stays whole, the
// uninstall fails, the Illustrator files are left alone and an upgrade stops there; when a file in
// it is held open elsewhere, the name is free and only the private folder keeps what could not be
// removed, until a later run finishes the removal: the extension is gone for the Adobe
// applications, and the uninstall succeeds and removes the Illustrator files.
TEST_F(AdobePlugInTest, AnUninstallThatFailsLeavesTheWholeExtensionOrNothing) {
  struct Case {
    const char* why;
    std::string_view point;
    const char* match;
    bool extension_kept;
  };
  const Case cases[] = {
      {"the extension cannot be set aside", standins::faults::file_rename,
       "*/extensions/NorvCorvidaPlusAdobe", true},
      {"its manifest is held", standins::faults::file_delete, "*/CSXS/manifest.xml", false},
      {"the folder set aside is held", standins::faults::file_delete, "*/extensions/.plugin-remove-*", false},
  };
  const std::map<std::string, std::string> old_extension{
      {"CSXS", "folder"}, {"CSXS/manifest.xml", payload::cep_manifest("1.60.0.0")}, {"index.html", "page"}};
  const std::map<std::string, std::string> no_extension;
  const std::map<std::string, std::string> payload_extension =
      payload::snapshot(payload::data_folder(root_.path()) / "Plugins/CEP/NorvCorvidaPlusAdobe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(root_ / "Program Files");
    payload::add_cep_host(root_.path());
    install_extension("1.60.0.0");
    root_.write_file(fs::relative(extension() / "index.html", root_.path()), "page");
    payload::add_illustrator(root_.path(), 2020);
    root_.write_file(fs::relative(aip(2020), root_.path()), "aip payload");
    const fs::path host = extension().parent_path();
    {
      const auto held = standins::faults::arm(c.point, {.match = c.match});
      CAdobePlugIn plugin;
      LogCapture log;
      EXPECT_EQ(plugin.UnInstall(),
                c.extension_kept ? CPlugInBase::EXTENSION_DELETE_FAILED : CPlugInBase::SUCCESS);
      EXPECT_EQ(plugin.IsInstalled(), c.extension_kept);
      EXPECT_EQ(payload::snapshot(extension()), c.extension_kept ? old_extension : no_extension);
      EXPECT_EQ(fs::exists(aip(2020)), c.extension_kept);
      EXPECT_EQ(log.contains(spdlog::level::err,
                             "AdobePlugIn::UnInstall: failed to delete path " + extension().string() + "\n"),
                c.extension_kept);
      // The upgrade cannot set the extension aside either, or finds nothing installed: nothing is
      // installed over or beside what is left.
      EXPECT_EQ(plugin.Upgrade(L"1.70.5", true), c.extension_kept ? CPlugInBase::EXTENSION_DELETE_FAILED : 0);
      EXPECT_EQ(payload::snapshot(extension()), c.extension_kept ? old_extension : no_extension);
    }
    // Once nothing is held, the next run finishes a removal that was cut short before it looks at
    // what is installed: the extension it finds, or installs, is whole.
    CAdobePlugIn plugin;
    plugin.IsThisYou(kAdobeGuid);
    EXPECT_EQ(plugin.Install(false), 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(host)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"NorvCorvidaPlusAdobe"});
    EXPECT_EQ(payload::snapshot(extension()), c.extension_kept ? old_extension : payload_extension);
  }
}

// Every user's Adobe applications load what lies in the CEP extensions folder and the Plug-ins
// folders. One that another account can change, or that such an account replaced by a link of its
// own (to a folder of root's elsewhere), is no place for root to remove anything from: that account
// could have put a link where root removes, leading to anything of root's. Nothing is removed
// there, nor where the link leads, and the log says why. What stands in a refused folder does not
// count as installed, so it fails nothing, and the uninstall removes what lies in the folders that
// are root's alone: the Illustrator file beside an extension in a refused extensions folder, the
// extension beside a refused Plug-ins folder.
TEST_F(AdobePlugInTest, UninstallRemovesNothingFromAHostFolderOtherAccountsCanChange) {
  enum class Host { kCepExtensions, kPlugIns };
  enum class Change { kWritable, kSticky, kLink };
  struct Case {
    const char* why;
    Host host;
    Change change;
    const char* reason;  // a part of the logged reason; null: any
  };
  const Case cases[] = {
      {"the CEP extensions folder writable by every account", Host::kCepExtensions, Change::kWritable,
       "writable by other accounts"},
      {"the CEP extensions folder a sticky folder every account may write", Host::kCepExtensions,
       Change::kSticky, "a sticky folder other accounts may write"},
      {"the CEP extensions folder another account's link to a folder of root's", Host::kCepExtensions,
       Change::kLink, nullptr},
      {"the Plug-ins folder writable by every account", Host::kPlugIns, Change::kWritable,
       "writable by other accounts"},
      {"the Plug-ins folder a sticky folder every account may write", Host::kPlugIns, Change::kSticky,
       "a sticky folder other accounts may write"},
      {"the Plug-ins folder another account's link to a folder of root's", Host::kPlugIns, Change::kLink,
       nullptr},
  };
  const fs::path elsewhere = root_ / "Program Files/Other Vendor";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(root_ / "Program Files");
    const fs::path cep_host = payload::add_cep_host(root_.path());
    install_extension("1.70.4.0");
    const fs::path plugins = payload::add_illustrator(root_.path(), 2022);
    root_.write_file(fs::relative(aip(2022), root_.path()), "aip payload");
    const fs::path host = c.host == Host::kCepExtensions ? cep_host : plugins;
    // What must stay as it is: the host folder, or the folder of root's the link leads to, which
    // holds what the host folder held.
    fs::path kept = host;
    switch (c.change) {
      case Change::kWritable:
        fs::permissions(host, fs::perms(0777));
        break;
      case Change::kSticky:
        fs::permissions(host, fs::perms(01777));
        break;
      case Change::kLink:
        kept = elsewhere / host.filename();
        fs::create_directories(elsewhere);
        fs::copy(host, kept, fs::copy_options::recursive);
        payload::plant_other_accounts_link(host, kept);
        break;
    }
    const auto before = payload::snapshot(kept);
    const std::string shown =
        (c.host == Host::kCepExtensions ? extension() : aip(2022)).string() + " not removed: ";

    CAdobePlugIn plugin;
    LogCapture log;
    EXPECT_EQ(plugin.UnInstall(), CPlugInBase::SUCCESS);
    EXPECT_EQ(payload::snapshot(kept), before) << "nothing removed";
    const auto refused = log.matching("AdobePlugIn::UnInstall: " + shown);
    EXPECT_EQ(refused.size(), 1u);
    if (c.reason != nullptr && !refused.empty()) {
      EXPECT_NE(refused.front().text.find(c.reason), std::string::npos) << refused.front().text;
    }
    if (c.host == Host::kCepExtensions) {
      EXPECT_FALSE(fs::exists(aip(2022))) << "the Plug-ins folder is root's alone";
    } else {
      EXPECT_FALSE(fs::exists(extension())) << "the extensions folder is root's alone";
    }
  }
}

TEST_F(AdobePlugInTest, ManifestVersionAgainstTheIncomingVersion) {
  struct Case {
    std::string manifest;  // the installed manifest's whole text
    const wchar_t* incoming;
    int result;
    bool error_logged;
  };
  const Case cases[] = {
      {payload::cep_manifest("1.70.4.0"), L"1.70.4", CPlugInBase::UPGRADE_NOT_NEEDED, false},
      {payload::cep_manifest("1.70.4.0"), L"1.70.5", CPlugInBase::UPGRADE_NEEDED, false},
      {payload::cep_manifest("1.70.4.0"), L"1.70.3", CPlugInBase::UPGRADE_NEEDED, false},
      // No incoming version (it could not be read): the installed one is not judged current.
      {payload::cep_manifest("1.70.4.0"), L"", CPlugInBase::INCOMING_VERSION_UNREADABLE, false},
      // Numbers are compared: leading zeros make no other version.
      {payload::cep_manifest("1.070.04.0"), L"1.70.4", CPlugInBase::UPGRADE_NOT_NEEDED, false},
      {payload::cep_manifest("1.70.4.0"), L"1.070.4", CPlugInBase::UPGRADE_NOT_NEEDED, false},
      {payload::cep_manifest("1.70.4.0"), L"1.70.4.0", CPlugInBase::INCOMING_VERSION_UNREADABLE, false},
      {"<!-- Norv Corvida+ v1.70 -->", L"1.70.4", CPlugInBase::INSTALLED_VERSION_UNREADABLE, false},
      {"<ExtensionManifest Version=\"7.0\"/>", L"1.70.4", CPlugInBase::INSTALLED_VERSION_UNREADABLE, true},
      // The third dot lies further on: what lies up to it is no version.
      {"Norv Corvida+ v1.70 -->\n<Host Version=\"9.0.1\"/>", L"1.70.4",
       CPlugInBase::INSTALLED_VERSION_UNREADABLE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    root_.write_file(fs::relative(extension() / "CSXS/manifest.xml", root_.path()), c.manifest);
    CAdobePlugIn plugin;
    LogCapture log;
    EXPECT_EQ(plugin.IsUpgradeNeeded(c.incoming), c.result);
    EXPECT_EQ(log.contains(spdlog::level::err, "No version string found in manifest file\n"), c.error_logged);
  }
  // The scratch copy stays behind in the data folder.
  EXPECT_TRUE(fs::exists(payload::data_folder(root_.path()) / "Plugins/manifest.xml"));
}

// The version check reads the installed manifest only from a CEP extensions folder no other
// account can change, and only a regular file reached without a link: a FIFO would keep the run
// waiting for ever, a link could lead to a file only root may read, which would then be copied into
// the data folder. Anything else answers 261, with the reason logged, and copies nothing; in a CEP
// extensions folder that is refused nothing counts as installed at all, so the answer is 28 (no
// extension), with the refusal logged, and no file is read or written.
TEST_F(AdobePlugInTest, TheManifestIsReadOnlyAsARegularFileOfAHostFolderRootAloneCanChange) {
  struct Case {
    const char* why;
    std::function<void(const fs::path& extension)> arrange;
    const char* reason;  // a part of the logged reason
    bool host_refused = false;
  };
  const fs::path secret = root_ / "secret.txt";
  root_.write_file("secret.txt", payload::cep_manifest("9.9.9.9"));
  fs::permissions(secret, fs::perms(0600));
  const Case cases[] = {
      {"a FIFO at the manifest's name",
       [](const fs::path& at) { ASSERT_EQ(::mkfifo((at / "CSXS/manifest.xml").c_str(), 0644), 0); },
       "not a regular file"},
      {"a link at the manifest's name to a file only root may read",
       [&](const fs::path& at) { fs::create_symlink(secret, at / "CSXS/manifest.xml"); }, "a link"},
      {"a link in place of the CSXS folder",
       [&](const fs::path& at) {
         fs::create_directories(root_ / "elsewhere/CSXS");
         fs::copy_file(secret, root_ / "elsewhere/CSXS/manifest.xml");
         fs::remove_all(at / "CSXS");
         fs::create_directory_symlink(root_ / "elsewhere/CSXS", at / "CSXS");
       },
       "a link"},
      {"a folder at the manifest's name",
       [](const fs::path& at) { fs::create_directory(at / "CSXS/manifest.xml"); }, "not a regular file"},
      {"the CEP extensions folder writable by every account",
       [](const fs::path& at) {
         WriteOrdinaryManifest(at);
         fs::permissions(at.parent_path(), fs::perms(0777));
       },
       "writable by other accounts", true},
      {"the CEP extensions folder a sticky folder every account may write",
       [](const fs::path& at) {
         WriteOrdinaryManifest(at);
         fs::permissions(at.parent_path(), fs::perms(01777));
       },
       "a sticky folder other accounts may write", true},
  };
  const fs::path scratch = payload::data_folder(root_.path()) / "Plugins/manifest.xml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(root_ / "Program Files");
    fs::remove_all(root_ / "elsewhere");
    payload::add_cep_host(root_.path());
    fs::create_directories(extension() / "CSXS");
    c.arrange(extension());
    root_.write_file(fs::relative(scratch, root_.path()), "an earlier scratch copy");
    CAdobePlugIn plugin;
    LogCapture log;
    EXPECT_EQ(plugin.IsUpgradeNeeded(L"1.70.4"),
              c.host_refused ? CPlugInBase::UPGRADE_NOT_NEEDED : CPlugInBase::INSTALLED_VERSION_UNREADABLE);
    const auto refused =
        log.matching(c.host_refused ? "CPlugInBase::IsInstalledPlugInFolder: nothing at "
                                    : "Adobe: IsUpgradeNeeded: the installed manifest is not read: ");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].text.find(c.reason), std::string::npos) << refused[0].text;
    EXPECT_EQ(log.matching("Adobe: IsUpgradeNeeded: failed to copy").size(), c.host_refused ? 0u : 1u);
    if (c.host_refused) {
      EXPECT_EQ(root_.read_file(fs::relative(scratch, root_.path())), "an earlier scratch copy");
    } else {
      EXPECT_FALSE(fs::exists(scratch));
    }
  }
}

TEST_F(AdobePlugInTest, WithoutAnExtensionNothingIsReadOrWritten) {
  CAdobePlugIn plugin;
  LogCapture log;
  EXPECT_EQ(plugin.IsUpgradeNeeded(L"1.70.4"), CPlugInBase::UPGRADE_NOT_NEEDED);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "UPGRADE_NOT_NEEDED\n"));
  EXPECT_FALSE(fs::exists(payload::data_folder(root_.path()) / "Plugins/manifest.xml"));
  EXPECT_FALSE(fs::exists(extension()));
}

}  // namespace
