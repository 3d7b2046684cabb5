// Runs of the built program that a kill, or a file held open elsewhere, cut short, and the plain
// run after them: whatever the first run left in the host folders is finished or removed, and the
// plug-ins the second run finds or installs are whole. The interruptions come from the stand-in's
// fault points, armed for the program's processes in the root's .system/faults.json.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "plugin_installer/app/program_test_support.h"
#include "testing/installer_harness/fixture_machine.h"
#include "testing/installer_harness/standin_process.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

namespace plugin_installer_app_testing {
namespace {

namespace installer = testing_support::installer;
namespace payload = testing_support::plugin_payload;
using installer::machine;

// How the first run is cut short at its fault point.
enum class Cut : bool {
  kHeld,    // the step fails once, as for a file another process holds open
  kKilled,  // the process is killed there
};

// The file system the first run finds.
enum class FileSystem : bool {
  kExchanges,       // it exchanges two names in one step
  kCannotExchange,  // it cannot (the fault point file.exchange), as some file systems cannot
};

class InterruptedRunTest : public testing_support::SystemRootTest {
 protected:
  // Runs `command_line` as `identity` with the fault point `point` armed once on `match` for the
  // program's processes; the test's own process never looks at the file, which is gone afterwards.
  program_run run_cut_short(const std::string& identity, const std::string& command_line, const char* point,
                            const char* match, Cut cut, FileSystem file_system = FileSystem::kExchanges) {
    root_.write_file(
        ".system/faults.json",
        std::string("{\"") + point + "\": {\"match\": \"" + match +
            "\", \"times\": 1, \"kill\": " + (cut == Cut::kKilled ? "true" : "false") + "}" +
            (file_system == FileSystem::kCannotExchange ? R"(, "file.exchange": {"match": "*", "times": -1})"
                                                        : "") +
            "}");
    const program_run run = this->run(identity, command_line);
    std::filesystem::remove(root_ / ".system/faults.json");
    if (cut == Cut::kKilled) {
      EXPECT_EQ(run.signal, SIGKILL) << "not killed at " << point << " on " << match << ":\n" << run.output;
    }
    return run;
  }

  program_run run(const std::string& identity, const std::string& command_line) {
    root_.run_as(identity);
    return run_program(NORV_QUILLET2, command_line, root_.path());
  }

  // The names in `folder`.
  static std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.insert(entry.path().filename().string());
    return names;
  }
};

// The VSTO runtime and the certificate in place, so that an install with certificates runs no tool.
machine ready_for_installs() {
  machine m;
  m.runtime_installed = true;
  m.certificate_marker = true;
  return m;
}

// An uninstall cut short at a file deep in a plug-in folder (held open elsewhere, or a kill there)
// leaves the plug-in's name holding nothing rather than a broken plug-in, and the next install,
// which would skip a plug-in folder it found, finishes the removal and installs the whole plug-in.
struct uninstall_case {
  const char* name;
  Cut cut;
  const char* match;      // a file deep in the plug-in folder
  const char* reinstall;  // the install run after it, as SYSTEM
  bool cep;               // the CEP extension, else the Lightroom plug-in
  friend void PrintTo(const uninstall_case& c, std::ostream* out) { *out << c.name; }
};

class UninstallCutShortTest : public InterruptedRunTest,
                              public ::testing::WithParamInterface<uninstall_case> {};

TEST_P(UninstallCutShortTest, LeavesNoBrokenPlugIn) {
  const uninstall_case& c = GetParam();
  machine state = ready_for_installs();
  state.adobe_installed = "1.70.4.0";
  state.lightroom_variants = {1};
  state.lightroom_installed = true;
  installer::prepare_machine(root_, state);
  const std::filesystem::path plugin =
      c.cep ? payload::cep_extension_folder(root_.path()) : payload::lightroom_plugin_folder(root_.path(), 1);
  const std::filesystem::path deep = c.cep ? plugin / "js/main.js" : plugin / "lib/deep.lua";
  root_.write_file(std::filesystem::relative(deep, root_.path()), "installed earlier");
  installer::updater_standin_process standin(root_.path());

  const program_run uninstall = run_cut_short("alice", "/au", "file.delete", c.match, c.cut);
  if (c.cut == Cut::kHeld) {
    EXPECT_EQ(uninstall.exit_status, 0) << uninstall.output;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(plugin)))
      << "a broken plug-in stands under its name";

  const program_run install = run("SYSTEM", c.reinstall);
  EXPECT_EQ(install.exit_status, 0) << install.output;
  EXPECT_EQ(install.result, "8192");
  const std::filesystem::path source =
      payload::data_folder(root_.path()) /
      (c.cep ? "Plugins/CEP/NorvCorvidaPlusAdobe" : "Plugins/LightroomClassic/NorvCorvidaPlusLrC.lrplugin");
  EXPECT_EQ(payload::snapshot(plugin), payload::snapshot(source));
  EXPECT_EQ(names_in(plugin.parent_path()), std::set<std::string>{plugin.filename().string()});
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, UninstallCutShortTest,
    ::testing::Values(
        uninstall_case{"CepExtensionFileHeld", Cut::kHeld, "*/js/main.js", "/ic 5c018ceeb4979712", true},
        uninstall_case{"CepExtensionKilled", Cut::kKilled, "*/js/main.js", "/ic 5c018ceeb4979712", true},
        uninstall_case{"LightroomPlugInFileHeld", Cut::kHeld, "*/lib/deep.lua", "/i d53155da84dfb749", false},
        uninstall_case{"LightroomPlugInKilled", Cut::kKilled, "*/lib/deep.lua", "/i d53155da84dfb749",
                       false}),
    [](const ::testing::TestParamInfo<uninstall_case>& info) { return info.param.name; });

// An uninstall of every plug-in (the CEP extension, an Illustrator 2022 plug-in file, the Lightroom
// Classic plug-in) that a folder or file held open elsewhere cut short, and a plain uninstall after
// it. Where the held step left a plug-in at its name, the first run ends with 11; where it left
// only a folder set aside for removal, the plug-in's name is free and the run ends with 0. Either
// way the second run removes whatever is left, whether or not anything still counts as installed,
// and ends with 0: no file or folder of the plug-ins stays in the host folders.
struct uninstall_again_case {
  const char* name;
  const char* point;
  const char* match;
  int first_exit_status;
  friend void PrintTo(const uninstall_again_case& c, std::ostream* out) { *out << c.name; }
};

class UninstallAgainTest : public InterruptedRunTest,
                           public ::testing::WithParamInterface<uninstall_again_case> {};

TEST_P(UninstallAgainTest, RemovesWhatTheFirstUninstallLeft) {
  const uninstall_again_case& c = GetParam();
  machine state;
  state.adobe_installed = "1.70.4.0";
  state.illustrator_years = {2022};
  state.lightroom_variants = {1};
  state.lightroom_installed = true;
  installer::prepare_machine(root_, state);
  root_.write_file(
      std::filesystem::relative(payload::illustrator_plugin_file(root_.path(), 2022), root_.path()),
      "aip payload");
  const std::filesystem::path host_folders[] = {
      payload::cep_extension_folder(root_.path()).parent_path(),
      payload::illustrator_plugin_file(root_.path(), 2022).parent_path(),
      payload::lightroom_plugin_folder(root_.path(), 1).parent_path()};
  const auto left = [&] {
    std::set<std::string> names;
    for (const auto& folder : host_folders)
      for (const std::string& name : names_in(folder)) names.insert((folder.filename() / name).string());
    return names;
  };
  installer::updater_standin_process standin(root_.path());

  const program_run first = run_cut_short("alice", "/au", c.point, c.match, Cut::kHeld);
  EXPECT_EQ(first.exit_status, c.first_exit_status) << first.output;
  EXPECT_NE(left(), std::set<std::string>{}) << "the held step left nothing to remove";

  const program_run second = run("alice", "/au");
  EXPECT_EQ(second.exit_status, 0) << second.output;
  EXPECT_EQ(left(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    FileHeld, UninstallAgainTest,
    ::testing::Values(
        uninstall_again_case{"ExtensionCannotBeSetAside", "file.rename", "*/extensions/NorvCorvidaPlusAdobe",
                             11},
        uninstall_again_case{"LightroomPlugInCannotBeSetAside", "file.rename",
                             "*/Modules/NorvCorvidaPlusLrC.lrplugin", 11},
        uninstall_again_case{"IllustratorFileHeld", "file.delete", "*/Plug-ins/NorvCorvidaPlusAi2020.aip",
                             11},
        uninstall_again_case{"ExtensionSetAsideWithAFileHeld", "file.delete", "*/CSXS/manifest.xml", 0},
        uninstall_again_case{"LightroomPlugInSetAsideWithAFileHeld", "file.delete", "*/Info.lua", 0}),
    [](const ::testing::TestParamInfo<uninstall_again_case>& info) { return info.param.name; });

// A copy killed at a step where its staging folder is empty, or its temporary file whole beside the
// name it copies to, leaves something no later run would remove; the next plain run removes it,
// and the plug-in stands whole.
struct killed_copy_case {
  const char* name;
  const char* point;
  const char* match;
  const char* then;            // the plain run after the killed one, as SYSTEM
  bool plugins_folder;         // what is looked at: the Illustrator 2022 Plug-ins folder, else the CEP host
  std::set<std::string> left;  // what that folder holds after the plain run
  friend void PrintTo(const killed_copy_case& c, std::ostream* out) { *out << c.name; }
};

class KilledCopyTest : public InterruptedRunTest, public ::testing::WithParamInterface<killed_copy_case> {};

TEST_P(KilledCopyTest, LeavesNothingForGood) {
  const killed_copy_case& c = GetParam();
  machine state = ready_for_installs();
  state.illustrator_years = {2022};
  installer::prepare_machine(root_, state);
  installer::updater_standin_process standin(root_.path());
  const std::filesystem::path folder =
      c.plugins_folder ? payload::illustrator_plugin_file(root_.path(), 2022).parent_path()
                       : payload::cep_extension_folder(root_.path()).parent_path();

  run_cut_short("SYSTEM", "/ic 5c018ceeb4979712", c.point, c.match, Cut::kKilled);
  EXPECT_NE(names_in(folder), c.left) << "the kill left nothing to remove";

  const program_run then = run("SYSTEM", c.then);
  EXPECT_EQ(then.exit_status, 0) << then.output;
  EXPECT_EQ(names_in(folder), c.left);
  if (!c.left.empty() && !c.plugins_folder) {
    EXPECT_EQ(payload::snapshot(payload::cep_extension_folder(root_.path())),
              payload::snapshot(payload::data_folder(root_.path()) / "Plugins/CEP/NorvCorvidaPlusAdobe"));
  }
}

INSTANTIATE_TEST_SUITE_P(Interruptions, KilledCopyTest,
                         ::testing::Values(killed_copy_case{"BeforeTheStagingFoldersCopyIsMade",
                                                            "folder.create",
                                                            "*/extensions/.plugin-copy-*/copy",
                                                            "/ic 5c018ceeb4979712",
                                                            false,
                                                            {"NorvCorvidaPlusAdobe"}},
                                           killed_copy_case{"BeforeTheStagingFoldersOwnRemoval",
                                                            "file.delete",
                                                            "*/extensions/.plugin-copy-????????????????",
                                                            "/ic 5c018ceeb4979712",
                                                            false,
                                                            {"NorvCorvidaPlusAdobe"}},
                                           killed_copy_case{"BeforeTheIllustratorFilesRename",
                                                            "file.rename",
                                                            "*/Plug-ins/.NorvCorvidaPlusAi2020.aip.*",
                                                            "/ic 5c018ceeb4979712",
                                                            true,
                                                            {"NorvCorvidaPlusAi2020.aip"}},
                                           killed_copy_case{"BeforeTheIllustratorFilesRenameThenAnUninstall",
                                                            "file.rename",
                                                            "*/Plug-ins/.NorvCorvidaPlusAi2020.aip.*",
                                                            "/au",
                                                            true,
                                                            {}}),
                         [](const ::testing::TestParamInfo<killed_copy_case>& info) {
                           return info.param.name;
                         });

// The CEP extension 1.60.0.0 beside Illustrator 2020 to 2023, each with the Illustrator plug-in file
// of that older version: an upgrade of every plug-in replaces them all.
void older_adobe_plugin_in_every_year(const testing_support::TempSystemRoot& root) {
  machine state = ready_for_installs();
  state.adobe_installed = "1.60.0.0";
  state.illustrator_years = {2020, 2021, 2022, 2023};
  installer::prepare_machine(root, state);
  for (const int year : state.illustrator_years)
    root.write_file(
        std::filesystem::relative(payload::illustrator_plugin_file(root.path(), year), root.path()),
        "the old version's aip");
}

// Whether the CEP extension and every Illustrator plug-in file are the payload's; the years whose
// file is not go to `old_years`.
bool adobe_plugin_is_the_payloads(const testing_support::TempSystemRoot& root,
                                  std::set<int>* old_years = nullptr) {
  const auto& r = root.path();
  bool current = payload::snapshot(payload::cep_extension_folder(r)) ==
                 payload::snapshot(payload::data_folder(r) / "Plugins/CEP/NorvCorvidaPlusAdobe");
  for (const int year : {2020, 2021, 2022, 2023})
    if (root.read_file(std::filesystem::relative(payload::illustrator_plugin_file(r, year), r)) !=
        "aip payload") {
      current = false;
      if (old_years != nullptr) old_years->insert(year);
    }
  return current;
}

// An upgrade of every plug-in that could not replace the Illustrator 2021 plug-in file (Illustrator
// running holds it: it can be neither deleted nor renamed over) ends with 11, the older file that
// would not give up its name, and leaves that file old beside the incoming extension. Once the file
// is released, the next run that installs or upgrades the plug-in replaces it; the query of
// upgrades counts it until then.
class HeldIllustratorFileTest : public InterruptedRunTest,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(HeldIllustratorFileTest, IsReplacedByTheNextRunOnceReleased) {
  older_adobe_plugin_in_every_year(root_);
  installer::updater_standin_process standin(root_.path());
  constexpr const char* kHeld = "*/Adobe Illustrator 2021/Plug-ins/NorvCorvidaPlusAi2020.aip";
  root_.write_file(".system/faults.json", std::string(R"({"file.delete": {"match": ")") + kHeld +
                                              R"(", "times": -1}, "file.rename": {"match": ")" + kHeld +
                                              R"(", "times": -1}})");
  const program_run held = run("alice", "/p");
  std::filesystem::remove(root_ / ".system/faults.json");
  EXPECT_EQ(held.exit_status, 11) << held.output;
  std::set<int> old_years;
  EXPECT_FALSE(adobe_plugin_is_the_payloads(root_, &old_years));
  EXPECT_EQ(old_years, std::set<int>{2021});

  const program_run query = run("alice", "/qnu");
  EXPECT_EQ(query.exit_status, 8) << "the old file is not counted:\n" << query.output;

  const std::string then = GetParam();
  const bool upgrade = then == "/p";
  const program_run next = run(upgrade ? "alice" : "SYSTEM", then);
  EXPECT_EQ(next.exit_status, upgrade ? 5 : 0) << next.output;
  EXPECT_TRUE(adobe_plugin_is_the_payloads(root_));
  EXPECT_EQ(run("alice", "/qnu").exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(ThenReleased, HeldIllustratorFileTest,
                         ::testing::Values("/p", "/ic 5c018ceeb4979712"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "/p" ? "Upgrade" : "InstallIllustrator";
                         });

// An upgrade of every plug-in killed once the incoming extension took the old one's name, while the
// old one is removed, leaves the old Illustrator plug-in files in every year. The install of the
// Illustrator plug-in that follows replaces them all beside the incoming extension, and a later
// upgrade finds everything current.
TEST_F(InterruptedRunTest, AnUpgradeKilledAfterTheExtensionWentLeavesNoOldIllustratorFileToTheNextInstall) {
  older_adobe_plugin_in_every_year(root_);
  installer::updater_standin_process standin(root_.path());
  run_cut_short("alice", "/p", "file.delete", "*/extensions/.plugin-copy-*/replaced/NorvCorvidaPlusAdobe/*",
                Cut::kKilled);
  std::set<int> old_years;
  EXPECT_FALSE(adobe_plugin_is_the_payloads(root_, &old_years));
  EXPECT_EQ(old_years, (std::set<int>{2020, 2021, 2022, 2023}));

  const program_run install = run("SYSTEM", "/ic 5c018ceeb4979712");
  EXPECT_EQ(install.exit_status, 0) << install.output;
  EXPECT_EQ(install.result, "8192");
  EXPECT_TRUE(adobe_plugin_is_the_payloads(root_));
  EXPECT_EQ(names_in(payload::cep_extension_folder(root_.path()).parent_path()),
            std::set<std::string>{"NorvCorvidaPlusAdobe"});

  const program_run upgrade = run("alice", "/p");
  EXPECT_EQ(upgrade.exit_status, 5) << upgrade.output;
  EXPECT_TRUE(adobe_plugin_is_the_payloads(root_));
}

// An upgrade of every plug-in (/p) cut short at one step, by a kill or by that step failing once,
// on the CEP extension 1.60.0.0 beside Illustrator 2021 and 2022, each with an older plug-in file,
// and the Lightroom Classic plug-in 7.1.100 in both variants (the payload carries the incoming
// version, 1.70.4, throughout). Whatever the step, each part stands whole, at its older or at the
// incoming version, right after the cut (a host started then finds every plug-in) and once the
// next run has looked (/qnu, which finishes or rolls back a commit the kill cut short), and that
// run counts every plug-in with an older part: none answers "current" while a part is older. The
// upgrade after it replaces what is left older and completes, and the query of what is installed
// finds both plug-ins. On a file system that cannot exchange two names in one step, a plug-in
// folder's name stands free between the old folder set aside and the copy moved to it: a kill
// there leaves it free until the next run.
struct cut_upgrade_case {
  const char* name;
  const char* point;
  const char* match;
  Cut cut;
  int exit_status;  // of the run that failed at the step (kHeld)
  FileSystem file_system = FileSystem::kExchanges;
  const char* name_free = nullptr;  // the part whose name the cut leaves free (only without the exchange)
  friend void PrintTo(const cut_upgrade_case& c, std::ostream* out) { *out << c.name; }
};

class CutUpgradeTest : public InterruptedRunTest, public ::testing::WithParamInterface<cut_upgrade_case> {
 protected:
  static constexpr int kYears[] = {2021, 2022};

  void SetUp() override {
    InterruptedRunTest::SetUp();
    machine state = ready_for_installs();
    state.adobe_installed = "1.60.0.0";
    state.illustrator_years = {std::begin(kYears), std::end(kYears)};
    state.lightroom_variants = {1, 2};
    state.lightroom_installed = true;
    state.payload.lightroom_version_table = "VERSION = { major=1, minor=70, revision=0, build=4, },";
    installer::prepare_machine(root_, state);
    const auto& r = root_.path();
    root_.write_file(std::filesystem::relative(payload::cep_extension_folder(r) / "index.html", r),
                     "the old version's page");
    for (const int year : kYears)
      root_.write_file(std::filesystem::relative(payload::illustrator_plugin_file(r, year), r),
                       "the old version's aip");
    for (const int variant : {1, 2})
      root_.write_file(
          std::filesystem::relative(payload::lightroom_plugin_folder(r, variant) / "Info.lua", r),
          payload::lightroom_info("VERSION = { major=7, minor=1, revision=0, build=100, },"));
    old_ = parts();
    const std::filesystem::path plugins = payload::data_folder(r) / "Plugins";
    incoming_ = {{"extension", payload::snapshot(plugins / "CEP/NorvCorvidaPlusAdobe")}};
    for (const int year : kYears) incoming_[aip_part(year)] = {{"", "aip payload"}};
    for (const int variant : {1, 2})
      incoming_[lightroom_part(variant)] =
          payload::snapshot(plugins / "LightroomClassic/NorvCorvidaPlusLrC.lrplugin");
  }

  static std::string aip_part(int year) { return "aip " + std::to_string(year); }
  static std::string lightroom_part(int variant) { return "lightroom " + std::to_string(variant); }

  // What each part holds (a file as {"", bytes}; nothing: missing).
  std::map<std::string, std::map<std::string, std::string>> parts() const {
    const auto& r = root_.path();
    std::map<std::string, std::map<std::string, std::string>> held{
        {"extension", payload::snapshot(payload::cep_extension_folder(r))}};
    for (const int year : kYears) {
      const std::filesystem::path file = payload::illustrator_plugin_file(r, year);
      held[aip_part(year)] =
          std::filesystem::is_regular_file(std::filesystem::symlink_status(file))
              ? std::map<std::string, std::string>{{"", root_.read_file(std::filesystem::relative(file, r))}}
              : std::map<std::string, std::string>{};
    }
    for (const int variant : {1, 2})
      held[lightroom_part(variant)] = payload::snapshot(payload::lightroom_plugin_folder(r, variant));
    return held;
  }

  // The names in the host folders, each with the folder's own name in front.
  std::set<std::string> host_entries() const {
    const auto& r = root_.path();
    std::set<std::string> names;
    const std::filesystem::path hosts[] = {payload::cep_extension_folder(r).parent_path(),
                                           payload::illustrator_plugin_file(r, 2021).parent_path(),
                                           payload::illustrator_plugin_file(r, 2022).parent_path(),
                                           payload::lightroom_plugin_folder(r, 1).parent_path(),
                                           payload::lightroom_plugin_folder(r, 2).parent_path()};
    for (const auto& host : hosts)
      for (const std::string& name : names_in(host))
        names.insert(host.parent_path().filename().string() + "/" + name);
    return names;
  }

  std::map<std::string, std::map<std::string, std::string>> old_;
  std::map<std::string, std::map<std::string, std::string>> incoming_;
};

TEST_P(CutUpgradeTest, LeavesEveryPartOldOrNewAndTheNextUpgradeFinishes) {
  const cut_upgrade_case& c = GetParam();
  const std::set<std::string> entries = host_entries();
  installer::updater_standin_process standin(root_.path());

  const program_run cut = run_cut_short("SYSTEM", "/p", c.point, c.match, c.cut, c.file_system);
  if (c.cut == Cut::kHeld) {
    EXPECT_EQ(cut.exit_status, c.exit_status) << cut.output;
  }
  for (const auto& [part, held] : parts()) {
    SCOPED_TRACE(part + ", right after the cut");
    if (c.name_free != nullptr && part == c.name_free) {
      EXPECT_EQ(held, (std::map<std::string, std::string>{})) << "the name is not free: was it exchanged?";
    } else {
      EXPECT_TRUE(held == old_.at(part) || held == incoming_.at(part)) << "neither whole old nor whole new";
    }
  }

  const program_run query = run("alice", "/qnu");
  int older = 0;
  for (const auto& [part, held] : parts()) {
    SCOPED_TRACE(part);
    EXPECT_TRUE(held == old_.at(part) || held == incoming_.at(part)) << "neither whole old nor whole new";
    if (held != incoming_.at(part)) older |= part.rfind("lightroom", 0) == 0 ? 16 : 8;
  }
  EXPECT_EQ(query.exit_status, older) << "an older part is not counted:\n" << query.output;

  const program_run upgrade = run("SYSTEM", "/p");
  EXPECT_EQ(upgrade.exit_status, 5) << upgrade.output;
  EXPECT_EQ(parts(), incoming_);
  EXPECT_EQ(host_entries(), entries) << "something the cut run left stays";
  EXPECT_EQ(run("alice", "/q").exit_status, 24);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, CutUpgradeTest,
    ::testing::Values(
        // The extension: before the staging folder's copy, before its commit record, as the
        // incoming one exchanges names with the old one, once the old one is exchanged out before
        // it moves on into "replaced", while the old one is removed, before the staging folder's
        // own removal; the exchange refused (the old one in use) and the old one that cannot move
        // on (the exchange is undone); and without the exchange, between the old extension set
        // aside and the incoming one moved to its name.
        cut_upgrade_case{"ExtensionBeforeItsCopy", "folder.create", "*/extensions/.plugin-copy-*/copy",
                         Cut::kKilled, 0},
        cut_upgrade_case{"ExtensionBeforeItsCommitRecord", "fs.sync",
                         "*/extensions/.plugin-copy-*/commit.new", Cut::kKilled, 0},
        cut_upgrade_case{"ExtensionAsTheCopyTakesItsName", "file.rename",
                         "*/extensions/.plugin-copy-*/copy/NorvCorvidaPlusAdobe", Cut::kKilled, 0},
        cut_upgrade_case{"ExtensionOnceTheOldOneIsExchangedOut", "file.rename",
                         "*/extensions/.plugin-copy-*/replaced/NorvCorvidaPlusAdobe", Cut::kKilled, 0},
        cut_upgrade_case{"ExtensionWhileTheOldOneIsRemoved", "file.delete",
                         "*/extensions/.plugin-copy-*/replaced/NorvCorvidaPlusAdobe/*", Cut::kKilled, 0},
        cut_upgrade_case{"ExtensionBeforeTheStagingFoldersRemoval", "file.delete",
                         "*/extensions/.plugin-copy-????????????????", Cut::kKilled, 0},
        cut_upgrade_case{"ExtensionCannotBeSetAside", "file.rename", "*/extensions/NorvCorvidaPlusAdobe",
                         Cut::kHeld, 11},
        cut_upgrade_case{"ExtensionsOldOneCannotMoveOn", "file.rename",
                         "*/extensions/.plugin-copy-*/replaced/NorvCorvidaPlusAdobe", Cut::kHeld, 8},
        cut_upgrade_case{"ExtensionWithoutTheExchangeWhileItsNameIsFree", "file.rename",
                         "*/extensions/.plugin-copy-*/copy/NorvCorvidaPlusAdobe", Cut::kKilled, 0,
                         FileSystem::kCannotExchange, "extension"},
        // An Illustrator file: while the incoming one is written, before it is renamed over the old
        // one, before its folder is written to the disk; and a write that fails (a full disk).
        cut_upgrade_case{"IllustratorFileWhileWritten", "fs.write",
                         "*/Adobe Illustrator 2022/Plug-ins/.NorvCorvidaPlusAi2020.aip.*", Cut::kKilled, 0},
        cut_upgrade_case{"IllustratorFileBeforeItsRename", "file.rename",
                         "*/Adobe Illustrator 2022/Plug-ins/.NorvCorvidaPlusAi2020.aip.*", Cut::kKilled, 0},
        cut_upgrade_case{"IllustratorFileBeforeItsFolderIsOnTheDisk", "fs.sync",
                         "*/Adobe Illustrator 2021/Plug-ins", Cut::kKilled, 0},
        cut_upgrade_case{"IllustratorFileCannotBeWritten", "fs.write",
                         "*/Adobe Illustrator 2022/Plug-ins/.NorvCorvidaPlusAi2020.aip.*", Cut::kHeld, 30},
        // A Lightroom variant: as the first variant's copy takes its name, once the first
        // variant's old plug-in is exchanged out, while the second's old plug-in is removed; and
        // the first variant's copy that fails (a file in use).
        cut_upgrade_case{"FirstLightroomVariantAsTheCopyTakesItsName", "file.rename",
                         "*/Adobe Lightroom Classic/Modules/.plugin-copy-*/copy/NorvCorvidaPlusLrC.lrplugin",
                         Cut::kKilled, 0},
        cut_upgrade_case{
            "FirstLightroomVariantOnceTheOldOneIsExchangedOut", "file.rename",
            "*/Adobe Lightroom Classic/Modules/.plugin-copy-*/replaced/NorvCorvidaPlusLrC.lrplugin",
            Cut::kKilled, 0},
        cut_upgrade_case{
            "SecondLightroomVariantWhileTheOldOneIsRemoved", "file.delete",
            "*/Adobe Lightroom Classic CC/Modules/.plugin-copy-*/replaced/NorvCorvidaPlusLrC.lrplugin/*",
            Cut::kKilled, 0},
        cut_upgrade_case{"FirstLightroomVariantCannotBeCopied", "file.share",
                         "*/Adobe Lightroom Classic/Modules/.plugin-copy-*/Info.lua", Cut::kHeld, 30}),
    [](const ::testing::TestParamInfo<cut_upgrade_case>& info) { return info.param.name; });

}  // namespace
}  // namespace plugin_installer_app_testing
