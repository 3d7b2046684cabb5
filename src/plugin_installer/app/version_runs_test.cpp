// Runs of the built program, one after another on one machine, where an upgrade depends on a version
// it must read: the payload's PlugInVersion.ini, and what the Office add-ins' upgrade needs before it
// uninstalls the installed add-in. Each case lays out a fresh system root with the updater-service
// stand-in; what stands afterwards is checked against what the runs answered.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "plugin_installer/app/program_test_support.h"
#include "standins/identity.h"
#include "standins/registry_json.h"
#include "testing/installer_harness/fixture_machine.h"
#include "testing/installer_harness/standin_process.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

// A namespace of its own: the acceptance program's sources are compiled in one batch.
namespace plugin_installer_app_testing::version_runs {
namespace {

namespace installer = testing_support::installer;
namespace payload = testing_support::plugin_payload;
using installer::machine;

constexpr uid_t kNobody = 65534;
constexpr const char* kUninstallKey = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// One run of `command_line`: its exit status and full result.
std::pair<int, std::string> run(const testing_support::TempSystemRoot& root,
                                const std::string& command_line) {
  const program_run done = run_program(NORV_QUILLET2, command_line, root.path());
  EXPECT_TRUE(done.started);
  return {done.exit_status, done.result};
}

// The uninstall entry of the Excel add-in in `account`'s hive.
std::string excel_entry(const std::string& account) {
  return "HKU\\" + standins::find_account(account)->sid + kUninstallKey + "NorvCorvidaPlusExcelAddin";
}

// The DisplayVersion of the Excel add-in's entry in `account`'s hive; empty when there is none.
std::string excel_version(const std::string& account) {
  try {
    const auto exported = standins::registry_json::export_json(excel_entry(account));
    return exported.begin().value()["DisplayVersion"].value("sz", "");
  } catch (const std::runtime_error&) {
    return {};
  }
}

// The upgrade of an Office add-in uninstalls it, then installs the incoming one. When that install
// can be seen to fail beforehand (no VSTO runtime, and an account that cannot install it; the
// add-in's manifest gone from the payload), nothing is uninstalled: the upgrade answers the code the
// install would have, and the add-in stands as it was, so that the next query still counts it.
TEST(OfficeUpgradeRuns, AnUpgradeWhoseInstallWouldFailKeepsTheInstalledAddIn) {
  struct Case {
    const char* what;
    const char* account;  // who installs the add-in and upgrades it
    std::function<void(const testing_support::TempSystemRoot&)> damage;
    std::pair<int, std::string> upgrade;
  };
  const Case cases[] = {
      {"nothing damaged", "SYSTEM", [](const testing_support::TempSystemRoot&) {}, {5, "261"}},
      {"the VSTO runtime removed, and the account no administrator",
       "bob",
       [](const testing_support::TempSystemRoot&) {
         const auto [hive, key] = standins::registry_json::parse_key_path(installer::kVstoRuntimeKey);
         ASSERT_EQ(win::RegDeleteTreeW(hive, key.c_str()), 0);
       },
       {20, "20"}},
      {"the add-in's manifest gone from the payload",
       "SYSTEM",
       [](const testing_support::TempSystemRoot& root) {
         std::filesystem::remove(payload::data_folder(root.path()) /
                                 "Plugins/Excel/NorvCorvidaPlusExcelAddin.vsto");
       },
       {23, "23"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempSystemRoot root;
    installer::prepare_machine(root, {.runtime_installed = true, .certificate_marker = true});
    installer::updater_standin_process standin(root.path());
    // As SYSTEM the add-in is installed for the console user, alice; bob installs it for himself.
    const std::string owner = c.account == std::string("bob") ? "bob" : "alice";
    root.run_as(c.account);
    // /i imports no certificates, so its answer carries 0x2000.
    ASSERT_EQ(run(root, "/i 6318a727d31bc5d7"), std::make_pair(0, std::to_string(0x2000)));
    root.run_as("SYSTEM");
    ASSERT_EQ(excel_version(owner), "1.70.4.0");
    standins::registry_json::import_json({{excel_entry(owner), {{"DisplayVersion", {{"sz", "1.60.0.0"}}}}}});
    c.damage(root);

    root.run_as(c.account);
    EXPECT_EQ(run(root, "/p"), c.upgrade);
    const bool upgraded = c.upgrade.first == 5;
    EXPECT_EQ(run(root, "/qnu"),
              upgraded ? std::make_pair(0, std::string("0")) : std::make_pair(2, std::string("2")));
    root.run_as("SYSTEM");
    EXPECT_EQ(excel_version(owner), upgraded ? "1.70.4.0" : "1.60.0.0");
  }
}

// Everything older, with the Excel add-in 1.60.0.0, against PlugInVersion.ini as `arrange` leaves
// it. Only a version of three numbers, read from a regular file no other account could have put
// there or changed, counts. Anything else reads as no version: an installed plug-in is then neither
// counted as needing an upgrade nor judged current, and its upgrade fails (8) with every part as
// it stood, run after run.
TEST(VersionFileRuns, OnlyAVersionOfThreeNumbersInRootsOwnFileCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const auto write = [](const std::string& content) {
    return [content](const testing_support::TempSystemRoot&, const std::filesystem::path& file) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    };
  };
  struct Case {
    const char* what;
    std::function<void(const testing_support::TempSystemRoot&, const std::filesystem::path& file)> arrange;
    bool counts;
  };
  const Case cases[] = {
      {"1.70.4, the control", write("PlugInVersion=1.70.4\n"), true},
      {"a FIFO, which no read may wait on",
       [](const testing_support::TempSystemRoot&, const std::filesystem::path& file) {
         std::filesystem::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
       },
       false},
      {"another account's file",
       [](const testing_support::TempSystemRoot&, const std::filesystem::path& file) {
         std::ofstream(file, std::ios::trunc) << "PlugInVersion=1.60.0\n";
         ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
       },
       false},
      {"another account's link",
       [](const testing_support::TempSystemRoot& root, const std::filesystem::path& file) {
         const auto elsewhere = root.write_file("elsewhere/PlugInVersion.ini", "PlugInVersion=1.60.0\n");
         std::filesystem::remove(file);
         std::filesystem::create_symlink(elsewhere, file);
         ASSERT_EQ(::lchown(file.c_str(), kNobody, kNobody), 0);
       },
       false},
      {"1.70", write("PlugInVersion=1.70\n"), false},
      {"latest", write("PlugInVersion=latest\n"), false},
      {"1.70.4.0", write("PlugInVersion=1.70.4.0\n"), false},
      {"a trailing blank", write("PlugInVersion=1.70.4 \n"), false},
      {"a byte-order mark", write("\xEF\xBB\xBFPlugInVersion=1.70.4\n"), false},
      {"an overlong field", write("PlugInVersion=1.70." + std::string(200'000, '4') + "\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempSystemRoot root;
    machine m = installer::everything_older();
    m.addins = {{"Excel", "1.60.0.0"}};
    installer::prepare_machine(root, m);
    installer::put_older_parts(root);
    c.arrange(root, payload::data_folder(root.path()) / "Plugins/PlugInVersion.ini");
    const auto extension = payload::snapshot(payload::cep_extension_folder(root.path()));
    installer::updater_standin_process standin(root.path());
    root.run_as("SYSTEM");

    // The Adobe, Lightroom Classic and Excel bits.
    EXPECT_EQ(run(root, "/qnu"),
              c.counts ? std::make_pair(26, std::string("26")) : std::make_pair(0, std::string("0")));
    EXPECT_EQ(run(root, "/p"),
              c.counts ? std::make_pair(5, std::string("261")) : std::make_pair(8, std::string("8")));
    EXPECT_EQ(run(root, "/qnu"), std::make_pair(0, std::string("0")));
    EXPECT_EQ(excel_version("alice"), c.counts ? "1.70.4.0" : "1.60.0.0");
    EXPECT_EQ(payload::snapshot(payload::cep_extension_folder(root.path())) == extension, !c.counts);
    EXPECT_EQ(root.read_file(std::filesystem::relative(payload::illustrator_plugin_file(root.path(), 2022),
                                                       root.path())),
              c.counts ? "aip payload" : installer::kOlderIllustratorFile);
    EXPECT_EQ(root.read_file(std::filesystem::relative(
                  payload::lightroom_plugin_folder(root.path(), 2) / "Info.lua", root.path())) ==
                  installer::older_lightroom_info(),
              !c.counts);
  }
}

}  // namespace
}  // namespace plugin_installer_app_testing::version_runs
