// The acceptance table: the built program `quillet2` run as its own process, one row per switch,
// against the updater-service stand-in (a signed process serving the updater pipe) on the
// plug-in installer's fixture machine. A row gives the command line (split at blanks into
// arguments, as a shell would), the machine's state, the exit status, the full result from
// QUILLET2_RESULT_FILE, the status reports the stand-in journaled and the tool runs journaled.
// README.md shows the same table.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plugin_installer/app/program_test_support.h"
#include "standins/utf.h"
#include "testing/installer_harness/fixture_machine.h"
#include "testing/installer_harness/standin_process.h"
#include "testing/installer_harness/status_reports.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

namespace plugin_installer_app_testing {
namespace {

namespace installer = testing_support::installer;
using installer::machine;
using installer::status_report;

constexpr int kAllCompleted = 3;  // PluginInstallerStatus::InstallerStatus
constexpr int kInProgress = 4;
constexpr int kInstall = 2;  // PluginInstallerStatus::PluginOperation
constexpr int kUpdate = 3;

// A report as a row states it: integration GUID, status, error text, operation.
struct report_row {
  std::string guid;
  int status;
  std::string text;
  int operation;
};

report_row final_report(int operation) { return {"", kAllCompleted, "Success", operation}; }

struct acceptance_row {
  const char* name;
  std::string command_line;
  std::function<machine()> state;
  std::string identity;  // empty: alice at the console
  int exit_status;
  std::uint32_t result;
  // The reports other than progress (PLUGIN_INSTALL_IN_PROGRESS), in order.
  std::vector<report_row> reports;
  std::map<std::string, std::size_t> tool_runs;  // tool -> runs; tools not named ran never
  // Whether progress reports come between them (how many depends on the tools' timing).
  bool progress = false;
  bool lock_held = false;
  // Changes to the prepared machine that its description does not cover.
  std::function<void(const testing_support::TempSystemRoot&)> arrange{};
  // What the machine must hold afterwards, beyond the reports and tool runs.
  std::function<void(const testing_support::TempSystemRoot&)> check{};
  // The arrangement gives something to another account, which needs root.
  bool another_account = false;

  friend void PrintTo(const acceptance_row& row, std::ostream* out) { *out << row.name; }
};

machine with_runtime_and_marker() {
  machine m;
  m.runtime_installed = true;
  m.certificate_marker = true;
  return m;
}

// The install of the CEP extension (with the Illustrator GUID, as SYSTEM) into a CEP extensions
// folder of `mode`, which another account can change: it is refused, with nothing written there
// (that account could exchange the staging folder with its own and have root write through its
// links), and the plug-in's install fails as a failed copy does.
acceptance_row refused_cep_host(const char* name, std::filesystem::perms mode) {
  static constexpr const char* kCepHost = "Program Files/Common Files/Adobe/CEP/extensions";
  return {name,
          "/ic 5c018ceeb4979712",
          with_runtime_and_marker,
          "SYSTEM",
          8,
          0x2008,
          {{"5c018ceeb4979712", 2, "CAdobePlugIn::Install", kInstall}, final_report(kInstall)},
          {},
          false,
          false,
          [mode](const testing_support::TempSystemRoot& root) {
            std::filesystem::permissions(root / kCepHost, mode);
          },
          [](const testing_support::TempSystemRoot& root) {
            EXPECT_TRUE(std::filesystem::is_empty(root / kCepHost));
          }};
}

// The install of the Illustrator plug-in (with the Illustrator GUID, as SYSTEM) into an
// Illustrator 2022 whose Plug-ins folder has `mode`, which another account can change: the
// extension goes into its folder, which is root's alone, but nothing is written into Plug-ins, and
// the plug-in's install fails as a failed .aip copy does.
acceptance_row refused_plugins_folder(const char* name, std::filesystem::perms mode) {
  static constexpr const char* kPlugIns = "Program Files/Adobe/Adobe Illustrator 2022/Plug-ins";
  return {name,
          "/ic 5c018ceeb4979712",
          [] {
            machine m = with_runtime_and_marker();
            m.illustrator_years = {2022};
            return m;
          },
          "SYSTEM",
          30,
          0x201E,
          {{"5c018ceeb4979712", 2, "CAdobePlugIn::Install", kInstall}, final_report(kInstall)},
          {},
          false,
          false,
          [mode](const testing_support::TempSystemRoot& root) {
            std::filesystem::permissions(root / kPlugIns, mode);
          },
          [](const testing_support::TempSystemRoot& root) {
            EXPECT_TRUE(std::filesystem::is_empty(root / kPlugIns));
            EXPECT_TRUE(std::filesystem::exists(
                testing_support::plugin_payload::cep_extension_folder(root.path()) / "CSXS/manifest.xml"));
          }};
}

// The CEP extension 1.70.4.0, an Illustrator 2022 whose plug-in file the test puts in place, and
// the Lightroom Classic plug-in, all installed.
machine with_every_plugin_installed() {
  machine m;
  m.adobe_installed = "1.70.4.0";
  m.illustrator_years = {2022};
  m.lightroom_variants = {1};
  m.lightroom_installed = true;
  return m;
}

// The uninstall of every plug-in (the CEP extension, an Illustrator 2022 plug-in file, the
// Lightroom Classic plug-in) where the CEP extensions and Lightroom Modules folders, or the
// Plug-ins folder, have `mode`, which another account can change: nothing is removed from those
// (that account could have put a link where root removes), what lies in the others goes, the
// Illustrator file beside an extension that is not counted included. Nothing in a refused folder
// counts as installed (the refusal is logged), so there is no plug-in there to uninstall, and what
// stays there changes no result: the run ends with 0.
acceptance_row refused_uninstall_hosts(const char* name, std::filesystem::perms mode, bool plugins_folder) {
  namespace payload = testing_support::plugin_payload;
  return {name,
          "/au",
          with_every_plugin_installed,
          "",
          0,
          0,
          {final_report(kInstall)},
          {},
          false,
          false,
          [mode, plugins_folder](const testing_support::TempSystemRoot& root) {
            const std::filesystem::path aip = payload::illustrator_plugin_file(root.path(), 2022);
            root.write_file(std::filesystem::relative(aip, root.path()), "aip payload");
            if (plugins_folder) {
              std::filesystem::permissions(aip.parent_path(), mode);
            } else {
              std::filesystem::permissions(payload::cep_extension_folder(root.path()).parent_path(), mode);
              std::filesystem::permissions(payload::lightroom_plugin_folder(root.path(), 1).parent_path(),
                                           mode);
            }
          },
          [plugins_folder](const testing_support::TempSystemRoot& root) {
            const auto& r = root.path();
            EXPECT_EQ(std::filesystem::exists(payload::cep_extension_folder(r) / "CSXS/manifest.xml"),
                      !plugins_folder);
            EXPECT_EQ(std::filesystem::exists(payload::lightroom_plugin_folder(r, 1) / "Info.lua"),
                      !plugins_folder);
            EXPECT_EQ(std::filesystem::exists(payload::illustrator_plugin_file(r, 2022)), plugins_folder);
          }};
}

// The query of needed upgrades (as SYSTEM) with the installed CEP extension in a CEP extensions
// folder writable by every account (0777), where another account put something of its own at the
// installed manifest's name: a FIFO, which would keep the run waiting for ever, or a link to a file
// only root may read, which would be copied into the data folder. The folder is not read at all:
// the run ends at once, the extension's version counts as unreadable (no upgrade bit), and nothing
// is copied.
acceptance_row unread_version_in_open_cep_host(const char* name, bool fifo) {
  namespace payload = testing_support::plugin_payload;
  return {name,
          "/qnu",
          [] {
            machine m;
            m.adobe_installed = "1.60.0.0";
            return m;
          },
          "SYSTEM",
          0,
          0,
          {final_report(kInstall)},
          {},
          false,
          false,
          [fifo](const testing_support::TempSystemRoot& root) {
            const std::filesystem::path manifest =
                payload::cep_extension_folder(root.path()) / "CSXS/manifest.xml";
            std::filesystem::remove(manifest);
            if (fifo) {
              ASSERT_EQ(::mkfifo(manifest.c_str(), 0666), 0);
            } else {
              root.write_file("secret.xml", payload::cep_manifest("9.9.9.9"));
              std::filesystem::permissions(root / "secret.xml", std::filesystem::perms(0600));
              std::filesystem::create_symlink(root / "secret.xml", manifest);
            }
            std::filesystem::permissions(manifest.parent_path().parent_path().parent_path(),
                                         std::filesystem::perms(0777));
          },
          [](const testing_support::TempSystemRoot& root) {
            EXPECT_FALSE(std::filesystem::exists(payload::data_folder(root.path()) / "Plugins/manifest.xml"));
          }};
}

// Switches file logging on through the product's cached flag list, so that a row's check can read
// the run's records.
void log_to_file(const testing_support::TempSystemRoot& root) {
  root.write_file("ProgramData/NorvCorvidaPlus/features_cache.json",
                  R"({"featureFlags": ["logging_enabled", "logging_to_file_enabled"]})");
}

// Whether a record of the run's log holds `text`.
bool logged(const testing_support::TempSystemRoot& root, const std::string& text) {
  for (const std::string& line : program_log_lines(root.path()))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// What another account (nobody) puts at a plug-in's name, in a host folder writable by every
// account (0777).
enum class planting {
  kEmptyFolder,  // an empty folder of its own
  kLink,         // a link to a folder of its own elsewhere, which holds a file
};

constexpr uid_t kNobody = 65534;

// Makes the host folder of `plugin_folder` writable by every account and puts `what` of nobody's at
// the plug-in's name.
void plant(const testing_support::TempSystemRoot& root, const std::filesystem::path& plugin_folder,
           planting what) {
  if (what == planting::kLink) {
    const std::filesystem::path own = root / "nobodys" / plugin_folder.parent_path().parent_path().filename();
    root.write_file(std::filesystem::relative(own / "index.html", root.path()), "nobody's page");
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
    testing_support::plugin_payload::plant_other_accounts_link(plugin_folder, own);
    return;
  }
  std::filesystem::permissions(plugin_folder.parent_path(), std::filesystem::perms(0777));
  std::filesystem::create_directory(plugin_folder);
  ASSERT_EQ(::chown(plugin_folder.c_str(), kNobody, kNobody), 0);
}

// What nobody planted stands as it was, and nothing was put beside it.
void planted_unchanged(const std::filesystem::path& plugin_folder, planting what) {
  struct stat info {};
  ASSERT_EQ(::lstat(plugin_folder.c_str(), &info), 0) << plugin_folder;
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(S_ISLNK(info.st_mode), what == planting::kLink);
  if (what == planting::kEmptyFolder) {
    EXPECT_TRUE(std::filesystem::is_empty(plugin_folder));
  } else {
    const auto own = testing_support::plugin_payload::snapshot(std::filesystem::read_symlink(plugin_folder));
    EXPECT_EQ(own, (std::map<std::string, std::string>{{"index.html", "nobody's page"}}));
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(plugin_folder.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{plugin_folder.filename().string()});
}

// A run of `command_line` where nobody planted `what` at the plug-in's name in its host folder, made
// writable by every account (0777): the CEP extension's, or the Lightroom plug-in's in both Modules
// folders. Nothing in a host folder that is refused counts as installed: an install copies as if
// nothing were there, and so is refused as into any such folder; a query does not count the
// plug-in; the log says why, and what nobody planted is left as it was.
acceptance_row planted_at_the_plugins_name(const char* name, const std::string& command_line, bool lightroom,
                                           planting what, int exit_status, std::uint32_t result,
                                           std::vector<report_row> reports) {
  namespace payload = testing_support::plugin_payload;
  const auto plugin_folders = [lightroom](const std::filesystem::path& root) {
    return lightroom ? std::vector<std::filesystem::path>{payload::lightroom_plugin_folder(root, 1),
                                                          payload::lightroom_plugin_folder(root, 2)}
                     : std::vector<std::filesystem::path>{payload::cep_extension_folder(root)};
  };
  return {name,
          command_line,
          [lightroom] {
            machine m = with_runtime_and_marker();
            if (lightroom) m.lightroom_variants = {1, 2};
            return m;
          },
          lightroom ? "" : "SYSTEM",
          exit_status,
          result,
          std::move(reports),
          {},
          false,
          false,
          [plugin_folders, what](const testing_support::TempSystemRoot& root) {
            log_to_file(root);
            for (const auto& folder : plugin_folders(root.path())) plant(root, folder, what);
          },
          [plugin_folders, what](const testing_support::TempSystemRoot& root) {
            for (const auto& folder : plugin_folders(root.path())) {
              SCOPED_TRACE(folder);
              planted_unchanged(folder, what);
              EXPECT_TRUE(logged(root, "nothing at " + folder.string() + " counts as installed: " +
                                           folder.parent_path().string() + " is writable by other accounts"));
            }
          },
          true};
}

// The plug-in whose removal an uninstall of every plug-in could not finish.
enum class stays {
  kExtension,        // the CEP extension (the Adobe plug-in), and with it its Illustrator files
  kIllustratorFile,  // the Illustrator 2022 plug-in file (the Adobe plug-in)
  kLightroom,        // the Lightroom Classic plug-in
};

// The uninstall of every plug-in (the CEP extension, an Illustrator 2022 plug-in file, the
// Lightroom Classic plug-in) while one of them cannot be removed (`faults`, the stand-in's fault
// points, as for a folder or file in use): the plug-in's name still holds it, the plug-ins after it
// are still removed, and the run ends with 11 (a removal that failed), its log naming the plug-in
// that stayed. While the extension itself stays, so do its Illustrator files.
acceptance_row one_plugin_stays_at_uninstall(const char* name, const char* faults, stays what) {
  namespace payload = testing_support::plugin_payload;
  return {name,
          "/au",
          with_every_plugin_installed,
          "",
          11,
          11,
          {final_report(kInstall)},
          {},
          false,
          false,
          [faults](const testing_support::TempSystemRoot& root) {
            log_to_file(root);
            const std::filesystem::path aip = payload::illustrator_plugin_file(root.path(), 2022);
            root.write_file(std::filesystem::relative(aip, root.path()), "aip payload");
            root.write_file(".system/faults.json", faults);
          },
          [what](const testing_support::TempSystemRoot& root) {
            const auto& r = root.path();
            const std::map<std::string, std::string> none;
            EXPECT_EQ(payload::snapshot(payload::cep_extension_folder(r)),
                      what == stays::kExtension
                          ? (std::map<std::string, std::string>{
                                {"CSXS", "folder"}, {"CSXS/manifest.xml", payload::cep_manifest("1.70.4.0")}})
                          : none);
            EXPECT_EQ(std::filesystem::exists(payload::illustrator_plugin_file(r, 2022)),
                      what != stays::kLightroom);
            EXPECT_EQ(
                payload::snapshot(payload::lightroom_plugin_folder(r, 1)),
                what == stays::kLightroom
                    ? (std::map<std::string, std::string>{
                          {"Info.lua", payload::lightroom_info(payload::Payload{}.lightroom_version_table)}})
                    : none);
            EXPECT_TRUE(
                logged(root, what == stays::kLightroom
                                 ? "ProcessPlugIn(): the LightRoom plug-in (guid d53155da84dfb749) was not "
                                   "uninstalled, result = 11"
                                 : "ProcessPlugIn(): the Adobe plug-in (guid 18f4ca02ad3f3a1b) was not "
                                   "uninstalled, result = 11"));
            EXPECT_TRUE(logged(root, "CQuilletLibApp::PreparePlugInInstall: ProcessPlugIn returned 11"));
          }};
}

// The uninstall of every plug-in where an Illustrator 2022 plug-in file stands without the CEP
// extension beside it (the extension went before, in a run that could not remove the file): the
// file is removed all the same.
acceptance_row illustrator_file_without_its_extension() {
  namespace payload = testing_support::plugin_payload;
  return {"UninstallAnIllustratorFileWithoutItsExtension",
          "/au",
          [] {
            machine m;
            m.illustrator_years = {2022};
            return m;
          },
          "",
          0,
          0,
          {final_report(kInstall)},
          {},
          false,
          false,
          [](const testing_support::TempSystemRoot& root) {
            const std::filesystem::path aip = payload::illustrator_plugin_file(root.path(), 2022);
            root.write_file(std::filesystem::relative(aip, root.path()), "aip payload");
          },
          [](const testing_support::TempSystemRoot& root) {
            EXPECT_TRUE(
                std::filesystem::is_empty(payload::illustrator_plugin_file(root.path(), 2022).parent_path()));
          }};
}

// An upgrade of every plug-in (/p, alice at the console) on `state` that ends with `exit_status`
// (also the full result) and only the final report.
acceptance_row upgrade_ending_with(const char* name, int exit_status, std::function<machine()> state,
                                   std::function<void(const testing_support::TempSystemRoot&)> arrange,
                                   std::function<void(const testing_support::TempSystemRoot&)> check) {
  return {name,
          "/p",
          std::move(state),
          "",
          exit_status,
          static_cast<std::uint32_t>(exit_status == 5 ? 261 : exit_status),
          {final_report(kUpdate)},
          {},
          false,
          false,
          std::move(arrange),
          std::move(check)};
}

// The upgrade of every plug-in (the CEP extension 1.60.0.0 with an Illustrator 2022 plug-in file)
// while that file cannot be deleted (the stand-in's fault point, as for a file in use): nothing is
// deleted before its replacement stands, so the upgrade is not stopped. The incoming extension
// takes the old one's name, and the incoming file is renamed over the old one. The run completes.
acceptance_row upgrade_while_an_illustrator_file_is_held() {
  namespace payload = testing_support::plugin_payload;
  return upgrade_ending_with(
      "UpgradeWhileAnIllustratorFileCannotBeDeleted", 5,
      [] {
        machine m = with_runtime_and_marker();
        m.adobe_installed = "1.60.0.0";
        m.illustrator_years = {2022};
        return m;
      },
      [](const testing_support::TempSystemRoot& root) {
        log_to_file(root);
        const std::filesystem::path aip = payload::illustrator_plugin_file(root.path(), 2022);
        root.write_file(std::filesystem::relative(aip, root.path()), "the old version's aip");
        root.write_file(".system/faults.json",
                        R"({"file.delete": {"match": "*/Plug-ins/NorvCorvidaPlusAi2020.aip", "times": 1}})");
      },
      [](const testing_support::TempSystemRoot& root) {
        const auto& r = root.path();
        EXPECT_EQ(payload::snapshot(payload::cep_extension_folder(r)),
                  payload::snapshot(payload::data_folder(r) / "Plugins/CEP/NorvCorvidaPlusAdobe"));
        EXPECT_EQ(root.read_file(std::filesystem::relative(payload::illustrator_plugin_file(r, 2022), r)),
                  root.read_file(std::filesystem::relative(
                      payload::data_folder(r) / "Plugins/AIP/NorvCorvidaPlusAi2020.aip", r)));
        EXPECT_FALSE(logged(root, "Upgrade: failed to uninstall plugin"));
      });
}

// The upgrade of the Lightroom Classic plug-in, installed in both variants at an older version,
// while the first variant's folder cannot be set aside (the stand-in's fault point, as for a folder
// in use): that variant keeps the old version, whole, and the second is replaced by the incoming
// one. The run ends with 11, the older plug-in that would not give up its name.
acceptance_row upgrade_while_a_lightroom_plugin_cannot_be_set_aside() {
  namespace payload = testing_support::plugin_payload;
  static const std::string old_info =
      payload::lightroom_info("VERSION = { major=7, minor=1, revision=0, build=100, },");
  return upgrade_ending_with(
      "UpgradeWhileALightroomPlugInCannotBeSetAside", 11,
      [] {
        machine m = with_runtime_and_marker();
        m.lightroom_variants = {1, 2};
        m.lightroom_installed = true;
        return m;
      },
      [](const testing_support::TempSystemRoot& root) {
        for (const int variant : {1, 2})
          root.write_file(
              std::filesystem::relative(payload::lightroom_plugin_folder(root.path(), variant) / "Info.lua",
                                        root.path()),
              old_info);
        root.write_file(
            ".system/faults.json",
            R"({"file.rename": {"match": "*/Adobe Lightroom Classic/Modules/NorvCorvidaPlusLrC.lrplugin", "times": 1}})");
      },
      [](const testing_support::TempSystemRoot& root) {
        const auto& r = root.path();
        EXPECT_EQ(payload::snapshot(payload::lightroom_plugin_folder(r, 1)),
                  (std::map<std::string, std::string>{{"Info.lua", old_info}}));
        EXPECT_EQ(payload::snapshot(payload::lightroom_plugin_folder(r, 2)),
                  payload::snapshot(payload::data_folder(r) /
                                    "Plugins/LightroomClassic/NorvCorvidaPlusLrC.lrplugin"));
      });
}

// The install of the Lightroom Classic plug-in (as SYSTEM), Lightroom Classic in both variants,
// while the first variant's copy fails (`faults`, the stand-in's fault points: its staging folder
// cannot be made, or the copy cannot be renamed to the plug-in's name): the first Modules folder
// stays without the plug-in, the second gets it, and the install fails with 30 and says so in its
// report. The plug-in is installed only when it stands in every variant.
acceptance_row lightroom_install_whose_first_variant_fails(const char* name, const char* faults) {
  namespace payload = testing_support::plugin_payload;
  return {name,
          "/i d53155da84dfb749",
          [] {
            machine m;
            m.lightroom_variants = {1, 2};
            return m;
          },
          "SYSTEM",
          30,
          0x201E,
          {{"d53155da84dfb749", 2, "CLightRoomPlugIn::Install", kInstall}, final_report(kInstall)},
          {},
          false,
          false,
          [faults](const testing_support::TempSystemRoot& root) {
            root.write_file(".system/faults.json", faults);
          },
          [](const testing_support::TempSystemRoot& root) {
            const auto& r = root.path();
            EXPECT_TRUE(std::filesystem::is_empty(payload::lightroom_plugin_folder(r, 1).parent_path()));
            EXPECT_EQ(payload::snapshot(payload::lightroom_plugin_folder(r, 2)),
                      payload::snapshot(payload::data_folder(r) /
                                        "Plugins/LightroomClassic/NorvCorvidaPlusLrC.lrplugin"));
          }};
}

constexpr int kIllustratorYears[] = {2020, 2021, 2022, 2023};

// Illustrator 2020 to 2023, each with an Illustrator plug-in file: the payload's, or, for the years
// of `older`, an older version's (which an earlier upgrade could not replace, or was cut short
// before it could).
void put_illustrator_files(const testing_support::TempSystemRoot& root, const std::vector<int>& older) {
  namespace payload = testing_support::plugin_payload;
  for (const int year : kIllustratorYears) {
    const bool old = std::find(older.begin(), older.end(), year) != older.end();
    root.write_file(
        std::filesystem::relative(payload::illustrator_plugin_file(root.path(), year), root.path()),
        old ? "the old version's aip" : "aip payload");
  }
}

// Every Illustrator plug-in file is the payload's, and the CEP extension stands at the payload's
// version.
void every_part_is_the_payloads(const testing_support::TempSystemRoot& root) {
  namespace payload = testing_support::plugin_payload;
  const auto& r = root.path();
  const std::filesystem::path manifest = "CSXS/manifest.xml";
  EXPECT_EQ(root.read_file(std::filesystem::relative(payload::cep_extension_folder(r) / manifest, r)),
            root.read_file(std::filesystem::relative(
                payload::data_folder(r) / "Plugins/CEP/NorvCorvidaPlusAdobe" / manifest, r)));
  for (const int year : kIllustratorYears)
    EXPECT_EQ(root.read_file(std::filesystem::relative(payload::illustrator_plugin_file(r, year), r)),
              "aip payload")
        << year;
}

// A run of `command_line` as `identity` on the CEP extension `extension` (none when empty) beside
// Illustrator 2020 to 2023, whose plug-in files are the payload's but for the years of `older`: an
// older version's, which an earlier upgrade could not replace, or did not reach before it was cut
// short. Such a file of ours is an old part of the plug-in: the query of upgrades counts it, and
// every install or upgrade replaces it, so that afterwards every part is the payload's.
acceptance_row older_illustrator_files(const char* name, const std::string& command_line,
                                       std::optional<std::string> extension, std::vector<int> older,
                                       const std::string& identity, int exit_status, std::uint32_t result,
                                       std::vector<report_row> reports, bool replaced) {
  return {name,
          command_line,
          [extension] {
            machine m = with_runtime_and_marker();
            m.adobe_installed = extension;
            m.illustrator_years = {std::begin(kIllustratorYears), std::end(kIllustratorYears)};
            return m;
          },
          identity,
          exit_status,
          result,
          std::move(reports),
          {},
          false,
          false,
          [older](const testing_support::TempSystemRoot& root) { put_illustrator_files(root, older); },
          [replaced, older](const testing_support::TempSystemRoot& root) {
            if (replaced) {
              every_part_is_the_payloads(root);
            } else {
              for (const int year : older)
                EXPECT_EQ(root.read_file(std::filesystem::relative(
                              testing_support::plugin_payload::illustrator_plugin_file(root.path(), year),
                              root.path())),
                          "the old version's aip");
            }
          }};
}

// What the fixture installs as the Lightroom Classic plug-in at the incoming version (1.70.4): its
// description alone, which the payload's plug-in does not match as a whole.
std::map<std::string, std::string> current_lightroom_as_installed() {
  namespace payload = testing_support::plugin_payload;
  return {{"Info.lua", payload::lightroom_info("VERSION = { major=1, minor=70, revision=0, build=4, },")}};
}

// The Lightroom Classic plug-in current in variant 1 (the payload's plug-in carries the incoming
// version, 1.70.4) and, in variant 2, of an older version (an upgrade could not replace it) or
// missing (an install could not put it there). The plug-in is current only when it stands current in
// both variants: the query of upgrades counts it, and the upgrade puts the payload's plug-in in
// variant 2 alone; variant 1, current, stands as it was (not copied again).
acceptance_row lightroom_second_variant_not_current(const char* name, const std::string& command_line,
                                                    bool missing, int exit_status, std::uint32_t result,
                                                    std::vector<report_row> reports, bool upgraded) {
  namespace payload = testing_support::plugin_payload;
  return {name,
          command_line,
          [] {
            machine m = with_runtime_and_marker();
            m.payload.lightroom_version_table = "VERSION = { major=1, minor=70, revision=0, build=4, },";
            m.lightroom_variants = {1, 2};
            m.lightroom_installed = true;
            return m;
          },
          "",
          exit_status,
          result,
          std::move(reports),
          {},
          false,
          false,
          [missing](const testing_support::TempSystemRoot& root) {
            const std::filesystem::path second = payload::lightroom_plugin_folder(root.path(), 2);
            if (missing)
              std::filesystem::remove_all(second);
            else
              root.write_file(
                  std::filesystem::relative(second / "Info.lua", root.path()),
                  payload::lightroom_info("VERSION = { major=7, minor=1, revision=0, build=100, },"));
          },
          [upgraded](const testing_support::TempSystemRoot& root) {
            const auto& r = root.path();
            const auto incoming = payload::snapshot(payload::data_folder(r) /
                                                    "Plugins/LightroomClassic/NorvCorvidaPlusLrC.lrplugin");
            EXPECT_EQ(payload::snapshot(payload::lightroom_plugin_folder(r, 2)) == incoming, upgraded);
            EXPECT_EQ(payload::snapshot(payload::lightroom_plugin_folder(r, 1)),
                      current_lightroom_as_installed());
          }};
}

// An upgrade as `command_line` (as SYSTEM) of the CEP extension 1.70.4.0 (current) beside Illustrator
// 2020 to 2023, the 2021 plug-in file an older version's: every switch that upgrades counts it and
// replaces it. With `addin`, the Excel add-in of that version is registered too.
acceptance_row upgrade_of_an_older_illustrator_file(const char* name, const std::string& command_line,
                                                    std::optional<std::string> addin, int exit_status,
                                                    std::uint32_t result,
                                                    std::map<std::string, std::size_t> tools) {
  const bool progress = !tools.empty();
  return {name,
          command_line,
          [addin] {
            machine m = with_runtime_and_marker();
            m.adobe_installed = "1.70.4.0";
            m.illustrator_years = {std::begin(kIllustratorYears), std::end(kIllustratorYears)};
            if (addin) m.addins = {{"Excel", *addin}};
            return m;
          },
          "SYSTEM",
          exit_status,
          result,
          {final_report(kInstall)},
          std::move(tools),
          progress,
          false,
          [](const testing_support::TempSystemRoot& root) { put_illustrator_files(root, {2021}); },
          every_part_is_the_payloads};
}

// An upgrade (/p) of the CEP extension 1.70.4.0 (current) beside Illustrator 2020 to 2023 whose
// plug-in files are the payload's but the 2021 one, an older version's, which Illustrator 2021
// holds (it can be neither deleted nor renamed over), while the extension's staging folder cannot
// be made once: only the older file is worked on, and it stays as it was; the current extension
// and files are neither removed nor copied again. The run ends with 11, the older file that would
// not give up its name, and the next upgrade finds it still older.
acceptance_row upgrade_beside_a_held_older_illustrator_file() {
  namespace payload = testing_support::plugin_payload;
  constexpr const char* kHeld = "*/Adobe Illustrator 2021/Plug-ins/NorvCorvidaPlusAi2020.aip";
  // The files as they stood before the run: a copy made again is a new file.
  const auto files = std::make_shared<std::map<int, ino_t>>();
  const auto inode = [](const std::filesystem::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info.st_ino;
  };
  return upgrade_ending_with(
      "UpgradeOfAHeldOlderIllustratorFileBesideCurrentParts", 11,
      [] {
        machine m = with_runtime_and_marker();
        m.adobe_installed = "1.70.4.0";
        m.illustrator_years = {std::begin(kIllustratorYears), std::end(kIllustratorYears)};
        return m;
      },
      [files, inode](const testing_support::TempSystemRoot& root) {
        put_illustrator_files(root, {2021});
        for (const int year : kIllustratorYears)
          (*files)[year] = inode(payload::illustrator_plugin_file(root.path(), year));
        (*files)[0] = inode(payload::cep_extension_folder(root.path()));
        root.write_file(
            ".system/faults.json",
            std::string(R"({"file.delete": {"match": ")") + kHeld +
                R"(", "times": -1}, "file.rename": {"match": ")" + kHeld +
                R"(", "times": -1}, "folder.create": {"match": "*/extensions/.plugin-copy-*", "times": 1}})");
      },
      [files, inode](const testing_support::TempSystemRoot& root) {
        const auto& r = root.path();
        EXPECT_EQ(inode(payload::cep_extension_folder(r)), (*files)[0])
            << "the current extension was replaced";
        EXPECT_EQ(root.read_file(
                      std::filesystem::relative(payload::cep_extension_folder(r) / "CSXS/manifest.xml", r)),
                  payload::cep_manifest("1.70.4.0"));
        for (const int year : kIllustratorYears) {
          SCOPED_TRACE(year);
          EXPECT_EQ(inode(payload::illustrator_plugin_file(r, year)), (*files)[year]);
          EXPECT_EQ(root.read_file(std::filesystem::relative(payload::illustrator_plugin_file(r, year), r)),
                    year == 2021 ? "the old version's aip" : "aip payload");
        }
      });
}

// An upgrade as `command_line` (as SYSTEM) of the CEP extension 1.60.0.0 beside Illustrator 2020 to
// 2023, each with an older plug-in file, while the incoming 2022 file cannot be written once (the
// stand-in's fault point, as for a full disk): every other part is replaced, and the older 2022
// file stays whole at its name, for the next upgrade to replace. The run ends with the copy's
// failure, 30 (a silent update: 0x40, a plug-in failed, and no bit for the Adobe plug-in). With
// `addin`, the Excel add-in of that version is registered too.
acceptance_row upgrade_while_an_incoming_illustrator_file_cannot_be_written(
    const char* name, const std::string& command_line, std::optional<std::string> addin, std::uint32_t result,
    std::vector<report_row> reports, std::map<std::string, std::size_t> tools) {
  namespace payload = testing_support::plugin_payload;
  const bool progress = !tools.empty();
  return {
      name,
      command_line,
      [addin] {
        machine m = with_runtime_and_marker();
        m.adobe_installed = "1.60.0.0";
        m.illustrator_years = {std::begin(kIllustratorYears), std::end(kIllustratorYears)};
        if (addin) m.addins = {{"Excel", *addin}};
        return m;
      },
      "SYSTEM",
      static_cast<int>(result & 0xFF),
      result,
      std::move(reports),
      std::move(tools),
      progress,
      false,
      [](const testing_support::TempSystemRoot& root) {
        put_illustrator_files(root, {std::begin(kIllustratorYears), std::end(kIllustratorYears)});
        root.write_file(
            ".system/faults.json",
            R"({"fs.write": {"match": "*/Adobe Illustrator 2022/Plug-ins/.NorvCorvidaPlusAi2020.aip.*", "times": 1}})");
      },
      [](const testing_support::TempSystemRoot& root) {
        const auto& r = root.path();
        EXPECT_EQ(payload::snapshot(payload::cep_extension_folder(r)),
                  payload::snapshot(payload::data_folder(r) / "Plugins/CEP/NorvCorvidaPlusAdobe"));
        for (const int year : kIllustratorYears)
          EXPECT_EQ(root.read_file(std::filesystem::relative(payload::illustrator_plugin_file(r, year), r)),
                    year == 2022 ? "the old version's aip" : "aip payload")
              << year;
      }};
}

// The Lightroom Classic plug-in current in variant 1 (the payload's plug-in carries the incoming
// version, 1.70.4), with variant 2's Modules folder not there and not to be made: the folder that
// would hold it is another account's (nobody's), or the make fails (the stand-in's `folder.create`
// fault on every try). In nobody's folder no install could put the plug-in, so that variant is
// left out, as a refused Modules folder is: the query counts nothing. A make that fails is not
// foreseen (the upgrade check judges the folder that would hold the Modules folder, root's, and
// makes nothing): the upgrade counts the variant, its copy fails, as an install's does, and the
// run ends with 30. Nothing is made in nobody's folder, and variant 1 stands as it was.
acceptance_row lightroom_second_variant_cannot_be_made(const char* name, const std::string& command_line,
                                                       bool another_accounts, int exit_status,
                                                       std::uint32_t result,
                                                       std::vector<report_row> reports) {
  namespace payload = testing_support::plugin_payload;
  static constexpr const char* kSecondHost = "Program Files/Adobe/Adobe Lightroom Classic CC";
  return {name,
          command_line,
          [] {
            machine m = with_runtime_and_marker();
            m.payload.lightroom_version_table = "VERSION = { major=1, minor=70, revision=0, build=4, },";
            m.lightroom_variants = {1};
            m.lightroom_installed = true;
            return m;
          },
          "",
          exit_status,
          result,
          std::move(reports),
          {},
          false,
          false,
          [another_accounts](const testing_support::TempSystemRoot& root) {
            if (another_accounts) {
              // 0755 whatever the umask: refused as nobody's, not as a folder every account may write.
              ASSERT_EQ(::mkdir((root / kSecondHost).c_str(), 0755), 0);
              ASSERT_EQ(::chmod((root / kSecondHost).c_str(), 0755), 0);
              ASSERT_EQ(::chown((root / kSecondHost).c_str(), kNobody, kNobody), 0);
            } else {
              root.write_file(
                  ".system/faults.json",
                  R"({"folder.create": {"match": "*/Adobe Lightroom Classic CC*", "times": -1}})");
            }
          },
          [another_accounts](const testing_support::TempSystemRoot& root) {
            EXPECT_EQ(payload::snapshot(payload::lightroom_plugin_folder(root.path(), 1)),
                      current_lightroom_as_installed());
            if (another_accounts) {
              EXPECT_TRUE(std::filesystem::is_empty(root / kSecondHost));
            } else {
              EXPECT_FALSE(std::filesystem::exists(root / kSecondHost));
            }
          },
          another_accounts};
}

// The Lightroom Classic plug-in current in variant 1, and no Lightroom Classic of variant 2 at all:
// its folder ("Adobe Lightroom Classic CC"), and with it the Modules folder, is not there, but the
// folder that would hold them is root's alone. An install puts the plug-in into both variants, so
// the query counts an upgrade needed, judging the folder that would hold the Modules folder as an
// install judges it, and makes nothing: a Modules folder left behind could be taken for a
// Lightroom Classic installed. The upgrade makes it (0755, root's), as an install does, and puts
// the plug-in there.
acceptance_row lightroom_second_variant_not_there(const char* name, const std::string& command_line,
                                                  int exit_status, std::uint32_t result,
                                                  std::vector<report_row> reports, bool made) {
  namespace payload = testing_support::plugin_payload;
  static constexpr const char* kSecondLightroom = "Program Files/Adobe/Adobe Lightroom Classic CC";
  return {name,
          command_line,
          [] {
            machine m = with_runtime_and_marker();
            m.payload.lightroom_version_table = payload::lightroom_version_table(m.payload.version);
            m.lightroom_variants = {1};
            m.lightroom_installed = true;
            return m;
          },
          "",
          exit_status,
          result,
          std::move(reports),
          {},
          false,
          false,
          {},
          [made](const testing_support::TempSystemRoot& root) {
            const auto& r = root.path();
            EXPECT_EQ(payload::snapshot(payload::lightroom_plugin_folder(r, 1)),
                      current_lightroom_as_installed());
            if (!made) {
              EXPECT_FALSE(std::filesystem::exists(root / kSecondLightroom)) << "the query made a folder";
              return;
            }
            for (const std::filesystem::path& folder :
                 {root / kSecondLightroom, root / kSecondLightroom / "Modules"}) {
              struct stat info {};
              ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
              EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
              EXPECT_EQ(info.st_uid, ::geteuid()) << folder;
              EXPECT_EQ(info.st_mode & 07777, 0755u) << folder;
            }
            EXPECT_EQ(payload::snapshot(payload::lightroom_plugin_folder(r, 2)),
                      payload::snapshot(payload::data_folder(r) /
                                        "Plugins/LightroomClassic/NorvCorvidaPlusLrC.lrplugin"));
          }};
}

constexpr std::uint32_t kAdobeBit = 8;
constexpr std::uint32_t kLightroomBit = 16;
constexpr std::uint32_t kPlugInBits = 0x1F;
// Added to a silent update's answer when a plug-in's upgrade failed.
constexpr std::uint32_t kSilentUpdateFailed = 0x40;

// The plug-ins that stand wholly at the incoming version, as their bits: the Adobe plug-in when
// the CEP extension and every Illustrator file are the payload's, the Lightroom Classic plug-in
// when both variants are.
std::uint32_t plugins_at_the_incoming_version(const testing_support::TempSystemRoot& root) {
  namespace payload = testing_support::plugin_payload;
  const auto& r = root.path();
  const std::filesystem::path incoming = payload::data_folder(r) / "Plugins";
  bool adobe = payload::snapshot(payload::cep_extension_folder(r)) ==
               payload::snapshot(incoming / "CEP/NorvCorvidaPlusAdobe");
  for (const int year : kIllustratorYears)
    adobe = adobe && root.read_file(std::filesystem::relative(payload::illustrator_plugin_file(r, year),
                                                              r)) == "aip payload";
  const auto lightroom = payload::snapshot(incoming / "LightroomClassic/NorvCorvidaPlusLrC.lrplugin");
  const bool lightroom_current = payload::snapshot(payload::lightroom_plugin_folder(r, 1)) == lightroom &&
                                 payload::snapshot(payload::lightroom_plugin_folder(r, 2)) == lightroom;
  return (adobe ? kAdobeBit : 0) | (lightroom_current ? kLightroomBit : 0);
}

// A plug-in whose upgrade failed in a silent update, and the failure's code.
struct failed_upgrade {
  const char* guid;
  const char* plugin;  // its display name
  int code;

  // Its report, which carries the code.
  report_row report() const {
    return {guid, 2,
            std::string("CQuilletLibApp::UpgradePlugIns: the upgrade of the ") + plugin +
                " plug-in failed, result = " + std::to_string(code),
            kUpdate};
  }
  // Its log record.
  std::string record() const {
    return std::string("Plug-in silent update: the upgrade of the ") + plugin +
           " plugin failed, result = " + std::to_string(code);
  }
};
failed_upgrade adobe_failed(int code) { return {"18f4ca02ad3f3a1b", "Adobe", code}; }
failed_upgrade lightroom_failed(int code) { return {"d53155da84dfb749", "LightRoom", code}; }

// What an upgrade of everything older meets besides its fault points: another run that holds the
// single-instance lock throughout (the program's own wait, 10 waits of 6 s: the run takes a
// minute), or a payload that cannot be read: no PlugInVersion.ini, or no payload folder at all.
enum class hindrance { kNone, kLockHeld, kNoVersionFile, kNoPayloadFolder };

// Every part stands as everything older laid it out: the CEP extension 1.60.0.0, each Illustrator
// file an older version's, the Lightroom Classic plug-in 7.1.100 in both variants.
void every_part_is_older(const testing_support::TempSystemRoot& root) {
  namespace payload = testing_support::plugin_payload;
  const auto& r = root.path();
  EXPECT_EQ(
      root.read_file(std::filesystem::relative(payload::cep_extension_folder(r) / "CSXS/manifest.xml", r)),
      payload::cep_manifest("1.60.0.0"));
  for (const int year : kIllustratorYears)
    EXPECT_EQ(root.read_file(std::filesystem::relative(payload::illustrator_plugin_file(r, year), r)),
              installer::kOlderIllustratorFile)
        << year;
  for (const int variant : {1, 2})
    EXPECT_EQ(root.read_file(
                  std::filesystem::relative(payload::lightroom_plugin_folder(r, variant) / "Info.lua", r)),
              installer::older_lightroom_info())
        << variant;
}

// An upgrade as `command_line` (as SYSTEM, as the updater service runs it unattended) of everything
// older: the CEP extension 1.60.0.0, Illustrator 2020 to 2023 each with an older plug-in file, the
// Lightroom Classic plug-in 7.1.100 in both variants, no Office add-in; `faults` make a part fail as
// a folder in use, a copy that fails or a full disk would, and `what` hinders the run as a whole.
// Without a check of its own, nothing may have been upgraded.
acceptance_row upgrade_of_everything_older(const char* name, const std::string& command_line,
                                           const char* faults, hindrance what, std::uint32_t result,
                                           std::vector<report_row> reports) {
  namespace payload = testing_support::plugin_payload;
  return {name,
          command_line,
          installer::everything_older,
          "SYSTEM",
          static_cast<int>(result & 0xFF),
          result,
          std::move(reports),
          {},
          false,
          what == hindrance::kLockHeld,
          [faults, what](const testing_support::TempSystemRoot& root) {
            log_to_file(root);
            installer::put_older_parts(root);
            if (*faults != '\0') root.write_file(".system/faults.json", faults);
            const std::filesystem::path incoming = payload::data_folder(root.path()) / "Plugins";
            if (what == hindrance::kNoVersionFile) std::filesystem::remove(incoming / "PlugInVersion.ini");
            if (what == hindrance::kNoPayloadFolder) std::filesystem::remove_all(incoming);
          },
          every_part_is_older};
}

// The silent update as administrator (`/su priv-admin`) of everything older. The answer's plug-in
// bits name exactly the plug-ins that stand wholly at the incoming version afterwards (each part's
// version on disk), all older before, however the run ends: a plug-in that failed adds no bit, and
// no failure's code reads as bits. A run in which one failed, or that ended before it did all it was
// asked (the lock never taken, a payload it cannot read), adds 0x40, which no sum of plug-in bits
// holds; each plug-in's failure code is in its FAILED report and in the log, and so is the code of
// a run that ended early.
acceptance_row silent_update_of_everything_older(const char* name, const char* faults, std::uint32_t result,
                                                 std::vector<failed_upgrade> failures,
                                                 hindrance what = hindrance::kNone) {
  std::vector<report_row> reports;
  for (const failed_upgrade& failure : failures) reports.push_back(failure.report());
  // A run that never took the lock sends nothing: its router is never started.
  if (what != hindrance::kLockHeld) reports.push_back(final_report(kInstall));
  acceptance_row row =
      upgrade_of_everything_older(name, "/su priv-admin", faults, what, result, std::move(reports));
  row.check = [result, failures, what](const testing_support::TempSystemRoot& root) {
    const std::uint32_t upgraded = plugins_at_the_incoming_version(root);
    EXPECT_EQ(result & kPlugInBits, upgraded) << "the answer's bits name other plug-ins than stand upgraded";
    EXPECT_EQ((result & kSilentUpdateFailed) != 0, upgraded != (kAdobeBit | kLightroomBit));
    // A run hindered as a whole replaces no part at all.
    if (what != hindrance::kNone) every_part_is_older(root);
    for (const failed_upgrade& failure : failures)
      EXPECT_TRUE(logged(root, failure.record())) << failure.record();
    if (what == hindrance::kLockHeld) {
      EXPECT_TRUE(
          logged(root, "Plug-in silent update: the run ended before every plug-in was upgraded, result = " +
                           std::to_string(static_cast<int>(0x800700B7u))));
    }
  };
  return row;
}

// The parts of everything older that an upgrade may have replaced.
enum part : unsigned {
  kExtension = 1,         // the CEP extension
  kIllustratorFiles = 2,  // each Illustrator plug-in file
  kLightroomPlugIns = 4,  // the Lightroom Classic plug-in in both variants
};

// What an upgrade of everything older finds gone from the installed plug-ins.
enum class gone { kNothing, kManifest, kInfoLua };

// An upgrade as `command_line` of everything older where a version check cannot read the version
// it needs: the CEP extension's manifest or a Lightroom Classic plug-in's Info.lua is gone, or
// `faults` fail their scratch copies in the data folder (as a full disk there would). A plug-in
// whose installed version cannot be read is not "not installed": its upgrade fails, and its parts
// stay as they stood; a part whose version was read when the upgrade was decided but cannot be read
// again as it is replaced fails and stays, while the other parts are replaced. `replaced` names the
// parts that end as the payload's; every other part stands as it stood before the run.
acceptance_row unreadable_installed_version(const char* name, const std::string& command_line,
                                            const char* faults, gone removed, std::uint32_t result,
                                            std::vector<failed_upgrade> failures, unsigned replaced) {
  namespace payload = testing_support::plugin_payload;
  const bool silent = command_line != "/p";
  std::vector<report_row> reports;
  if (silent)
    for (const failed_upgrade& failure : failures) reports.push_back(failure.report());
  reports.push_back(final_report(silent ? kInstall : kUpdate));
  acceptance_row row =
      upgrade_of_everything_older(name, command_line, faults, hindrance::kNone, result, std::move(reports));
  // What each part held before the run: a part that stays must hold it still.
  const auto before = std::make_shared<std::map<std::filesystem::path, std::map<std::string, std::string>>>();
  const auto parts = [](const std::filesystem::path& r) {
    std::map<std::filesystem::path, unsigned> of;
    of[payload::cep_extension_folder(r)] = kExtension;
    for (const int year : kIllustratorYears)
      of[payload::illustrator_plugin_file(r, year).parent_path()] = kIllustratorFiles;
    for (const int variant : {1, 2}) of[payload::lightroom_plugin_folder(r, variant)] = kLightroomPlugIns;
    return of;
  };
  row.arrange = [arrange = row.arrange, removed, before, parts](const testing_support::TempSystemRoot& root) {
    arrange(root);
    const auto& r = root.path();
    if (removed == gone::kManifest)
      std::filesystem::remove(payload::cep_extension_folder(r) / "CSXS/manifest.xml");
    if (removed == gone::kInfoLua)
      for (const int variant : {1, 2})
        std::filesystem::remove(payload::lightroom_plugin_folder(r, variant) / "Info.lua");
    for (const auto& [folder, part] : parts(r)) (*before)[folder] = payload::snapshot(folder);
  };
  row.check = [silent, result, failures, replaced, before,
               parts](const testing_support::TempSystemRoot& root) {
    const auto& r = root.path();
    const std::filesystem::path incoming = payload::data_folder(r) / "Plugins";
    const std::map<unsigned, std::map<std::string, std::string>> payloads = {
        {kExtension, payload::snapshot(incoming / "CEP/NorvCorvidaPlusAdobe")},
        {kIllustratorFiles, {{"NorvCorvidaPlusAi2020.aip", "aip payload"}}},
        {kLightroomPlugIns, payload::snapshot(incoming / "LightroomClassic/NorvCorvidaPlusLrC.lrplugin")}};
    for (const auto& [folder, part] : parts(r)) {
      SCOPED_TRACE(folder);
      EXPECT_EQ(payload::snapshot(folder), (replaced & part) != 0 ? payloads.at(part) : before->at(folder));
    }
    for (const failed_upgrade& failure : failures)
      EXPECT_TRUE(logged(root, silent ? failure.record()
                                      : "Plug-in upgrade Error result = " + std::to_string(failure.code)));
    if (silent) {
      const std::uint32_t upgraded = plugins_at_the_incoming_version(root);
      EXPECT_EQ(result & kPlugInBits, upgraded)
          << "the answer's bits name other plug-ins than stand upgraded";
    }
  };
  return row;
}

// The CEP extension's manifest read through a scratch copy in the data folder; so is each
// Lightroom Classic plug-in's Info.lua.
constexpr const char* kManifestScratchFails =
    R"({"fs.write": {"match": "*/Plugins/.manifest.xml.*", "error": 28}})";
constexpr const char* kInfoLuaScratchFails =
    R"({"fs.write": {"match": "*/Plugins/.Info.lua.*", "error": 28}})";
// The first copy, the upgrade's check, passes; the second, as the extension is replaced, fails.
constexpr const char* kManifestScratchFailsTheSecondTime =
    R"({"fs.write": {"match": "*/Plugins/.manifest.xml.*", "pass": 1, "error": 28}})";

const acceptance_row kRows[] = {
    {"EmptyCommandLine", "", [] { return machine{}; }, "", 255, 0xFFFFFFFFu, {}, {}},
    {"UnknownSwitch", "/x", [] { return machine{}; }, "", 2, 2, {final_report(kInstall)}, {}},
    {"RestoreTrustSettings",
     "/r",
     [] {
       machine m;
       m.prompting_levels = {{"Internet", "Disabled"}};
       m.registry["HKLM\\Software\\Norrvale\\NorvCorvidaPlus\\TrustManager"] = {
           {"Internet", {{"sz", "AuthenticodeRequired"}}}};
       return m;
     },
     "",
     0,
     0,
     {final_report(kInstall)},
     {}},
    {"NotificationTest", "/test1", [] { return machine{}; }, "", 0, 0, {final_report(kInstall)}, {}},
    {"InstallOfAGuidNobodyAnswers",
     "/i 0000000000000000",
     [] { return machine{}; },
     "",
     7,
     0x2107,
     {final_report(kInstall)},
     {}},
    {"InstallWithoutAGuid", "/i", [] { return machine{}; }, "", 7, 0x80070507u, {}, {}},
    {"InstallLightroom",
     "/i d53155da84dfb749",
     [] {
       machine m;
       m.lightroom_variants = {1};
       return m;
     },
     "",
     0,
     0x2000,
     {{"d53155da84dfb749", 0, "", kInstall}, final_report(kInstall)},
     {}},
    {"ImportAndInstallExcel",
     "/ic 6318a727d31bc5d7",
     with_runtime_and_marker,
     "SYSTEM",
     0,
     0x2000,
     {{"6318a727d31bc5d7", 0, "", kInstall}, final_report(kInstall)},
     {{"rundll32.exe", 1}, {"vstoinstaller.exe", 1}},
     true},
    {"QueryInstalled",
     "/q",
     [] {
       machine m;
       m.adobe_installed = "1.70.4.0";
       m.addins = {{"Excel", "1.70.4.0"}};
       return m;
     },
     "",
     10,
     10,
     {final_report(kInstall)},
     {}},
    {"QueryUpgradeNeeded",
     "/qnu",
     [] {
       machine m;
       m.adobe_installed = "1.60.0.0";
       m.addins = {{"Excel", "1.70.4.0"}};
       return m;
     },
     "",
     8,
     8,
     {final_report(kInstall)},
     {}},
    {"UpgradeWithEverythingCurrent",
     "/p",
     [] {
       machine m = with_runtime_and_marker();
       m.adobe_installed = "1.70.4.0";
       m.addins = {{"Excel", "1.70.4.0"}, {"Word", "1.70.4.0"}};
       return m;
     },
     "",
     5,
     261,
     {final_report(kUpdate)},
     {}},
    {"UpgradeOtherAccounts",
     "/k",
     [] {
       machine m = with_runtime_and_marker();
       m.addins = {{"Excel", "2.00.51.0"}};
       return m;
     },
     "SYSTEM",
     5,
     261,
     {final_report(kInstall)},
     {{"rundll32.exe", 2}, {"vstoinstaller.exe", 2}},
     true},
    {"SilentUpdate",
     "/su",
     [] {
       machine m = with_runtime_and_marker();
       m.adobe_installed = "1.60.0.0";
       m.addins = {{"Excel", "1.60.0.0"}, {"Word", "1.70.4.0"}};
       return m;
     },
     "SYSTEM",
     2,
     2,
     {final_report(kInstall)},
     {{"rundll32.exe", 2}, {"vstoinstaller.exe", 2}},
     true},
    {"ImportCertificates",
     "/c",
     [] {
       machine m;
       m.runtime_installed = true;
       return m;
     },
     "",
     0,
     0x4000,
     {final_report(kInstall)},
     {{"certmgr.exe", 2}},
     true},
    {"UninstallAll",
     "/au",
     [] {
       machine m;
       m.adobe_installed = "1.70.4.0";
       return m;
     },
     "",
     0,
     0,
     {final_report(kInstall)},
     {}},
    one_plugin_stays_at_uninstall(
        "UninstallAllWhileTheExtensionCannotBeSetAside",
        R"({"file.rename": {"match": "*/extensions/NorvCorvidaPlusAdobe", "times": 1}})", stays::kExtension),
    one_plugin_stays_at_uninstall(
        "UninstallAllWhileTheLightroomPlugInCannotBeSetAside",
        R"({"file.rename": {"match": "*/Modules/NorvCorvidaPlusLrC.lrplugin", "times": 1}})",
        stays::kLightroom),
    one_plugin_stays_at_uninstall(
        "UninstallAllWhileAnIllustratorFileIsHeld",
        R"({"file.delete": {"match": "*/Plug-ins/NorvCorvidaPlusAi2020.aip", "times": 1}})",
        stays::kIllustratorFile),
    illustrator_file_without_its_extension(),
    upgrade_while_an_illustrator_file_is_held(),
    upgrade_while_a_lightroom_plugin_cannot_be_set_aside(),
    lightroom_install_whose_first_variant_fails(
        "InstallLightroomWhileTheFirstVariantsStagingFolderCannotBeMade",
        R"({"folder.create": {"match": "*/Adobe Lightroom Classic/Modules/.plugin-copy-*", "times": 1}})"),
    lightroom_install_whose_first_variant_fails(
        "InstallLightroomWhileTheFirstVariantCannotBeRenamedIntoPlace",
        R"({"file.rename": {"match": "*/Adobe Lightroom Classic/Modules/NorvCorvidaPlusLrC.lrplugin", "times": 1}})"),
    older_illustrator_files("UpgradeWithAnOlderIllustratorFileBesideACurrentExtension", "/p", "1.70.4.0",
                            {2021}, "", 5, 261, {final_report(kUpdate)}, true),
    older_illustrator_files("QueryUpgradesWithAnOlderIllustratorFileBesideACurrentExtension", "/qnu",
                            "1.70.4.0", {2021}, "", 8, 8, {final_report(kInstall)}, false),
    older_illustrator_files(
        "InstallIllustratorOverAnOlderIllustratorFile", "/ic 5c018ceeb4979712", "1.70.4.0", {2021}, "SYSTEM",
        0, 0x2000, {{"5c018ceeb4979712", 0, "CAdobePlugIn::Install", kInstall}, final_report(kInstall)},
        true),
    // The other accounts' upgrade (an add-in below 2.00.52) upgrades every plug-in.
    upgrade_of_an_older_illustrator_file("UpgradeOtherAccountsWithAnOlderIllustratorFile", "/k", "2.00.51.0",
                                         5, 261, {{"rundll32.exe", 2}, {"vstoinstaller.exe", 2}}),
    // With administrator standing, the silent update works on the Adobe plug-in and answers its bit.
    upgrade_of_an_older_illustrator_file("SilentUpdateWithAnOlderIllustratorFile", "/su priv-admin",
                                         std::nullopt, 8, 8, {}),
    lightroom_second_variant_not_current("QueryUpgradesWithAnOlderLightroomPlugInInTheSecondVariant", "/qnu",
                                         false, 16, 16, {final_report(kInstall)}, false),
    lightroom_second_variant_not_current("QueryUpgradesWithTheLightroomPlugInMissingInTheSecondVariant",
                                         "/qnu", true, 16, 16, {final_report(kInstall)}, false),
    lightroom_second_variant_not_current("UpgradeWithAnOlderLightroomPlugInInTheSecondVariant", "/p", false,
                                         5, 261, {final_report(kUpdate)}, true),
    lightroom_second_variant_not_current("UpgradeWithTheLightroomPlugInMissingInTheSecondVariant", "/p", true,
                                         5, 261, {final_report(kUpdate)}, true),
    lightroom_second_variant_cannot_be_made(
        "QueryUpgradesWithTheSecondLightroomVariantInAnotherAccountsFolder", "/qnu", true, 0, 0,
        {final_report(kInstall)}),
    lightroom_second_variant_cannot_be_made("UpgradeWhileTheSecondLightroomVariantsFolderCannotBeMade", "/p",
                                            false, 30, 30, {final_report(kUpdate)}),
    lightroom_second_variant_not_there("QueryUpgradesWithoutTheSecondLightroomVariant", "/qnu", 16, 16,
                                       {final_report(kInstall)}, false),
    lightroom_second_variant_not_there("UpgradeWithoutTheSecondLightroomVariant", "/p", 5, 261,
                                       {final_report(kUpdate)}, true),
    upgrade_beside_a_held_older_illustrator_file(),
    upgrade_while_an_incoming_illustrator_file_cannot_be_written(
        "UpgradeWhileAnIncomingIllustratorFileCannotBeWritten", "/p", std::nullopt, 30,
        {final_report(kUpdate)}, {}),
    upgrade_while_an_incoming_illustrator_file_cannot_be_written(
        "UpgradeOtherAccountsWhileAnIncomingIllustratorFileCannotBeWritten", "/k", "2.00.51.0", 30,
        {final_report(kInstall)}, {{"rundll32.exe", 2}, {"vstoinstaller.exe", 2}}),
    upgrade_while_an_incoming_illustrator_file_cannot_be_written(
        "SilentUpdateWhileAnIncomingIllustratorFileCannotBeWritten", "/su priv-admin", std::nullopt,
        kSilentUpdateFailed, {adobe_failed(30).report(), final_report(kInstall)}, {}),
    // The silent update's answer: the bits of the plug-ins upgraded, and 0x40 when one failed.
    silent_update_of_everything_older("SilentUpdateOfEverythingOlder", "", kAdobeBit | kLightroomBit, {}),
    silent_update_of_everything_older(
        "SilentUpdateWhileTheOldExtensionIsHeld",
        R"({"file.rename": {"match": "*/extensions/NorvCorvidaPlusAdobe", "times": -1}})",
        kLightroomBit | kSilentUpdateFailed, {adobe_failed(11)}),
    silent_update_of_everything_older(
        "SilentUpdateWhileTheExtensionsStagingFolderCannotBeMade",
        R"({"folder.create": {"match": "*/extensions/.plugin-copy-*", "times": 1}})",
        kLightroomBit | kSilentUpdateFailed, {adobe_failed(8)}),
    silent_update_of_everything_older(
        "SilentUpdateOnADiskTooFullForTheStagedCopies",
        R"({"file.share": {"match": "*/.plugin-copy-*", "times": -1, "error": 112}})", kSilentUpdateFailed,
        {adobe_failed(8), lightroom_failed(30)}),
    silent_update_of_everything_older(
        "SilentUpdateWhileTheOldLightroomPlugInIsHeld",
        R"({"file.rename": {"match": "*/Modules/NorvCorvidaPlusLrC.lrplugin", "times": -1}})",
        kAdobeBit | kSilentUpdateFailed, {lightroom_failed(11)}),
    // However the run ends: the lock held by another run throughout (as a run stopped at a fault
    // point, or an Office installer that hangs, would hold it), or a payload it cannot read.
    silent_update_of_everything_older("SilentUpdateWhileAnotherRunHoldsTheLock", "", kSilentUpdateFailed, {},
                                      hindrance::kLockHeld),
    silent_update_of_everything_older("SilentUpdateWithoutTheVersionFile", "", kSilentUpdateFailed,
                                      {adobe_failed(8), lightroom_failed(8)}, hindrance::kNoVersionFile),
    silent_update_of_everything_older("SilentUpdateWithoutThePayload", "", kSilentUpdateFailed,
                                      {adobe_failed(8), lightroom_failed(8)}, hindrance::kNoPayloadFolder),
    // An upgrade that cannot read what it would install, or the version to install, fails too, with
    // nothing replaced: the first failure's code.
    upgrade_of_everything_older("UpgradeWithoutTheVersionFile", "/p", "", hindrance::kNoVersionFile, 8,
                                {final_report(kUpdate)}),
    upgrade_of_everything_older("UpgradeWithoutThePayload", "/p", "", hindrance::kNoPayloadFolder, 8,
                                {final_report(kUpdate)}),
    // An installed version that cannot be read fails the plug-in's upgrade (8) and leaves its
    // parts as they stood; a part that cannot be read again as it is replaced fails and stays.
    unreadable_installed_version("SilentUpdateWhenTheManifestsScratchCopyFails", "/su priv-admin",
                                 kManifestScratchFails, gone::kNothing, kLightroomBit | kSilentUpdateFailed,
                                 {adobe_failed(8)}, kLightroomPlugIns),
    unreadable_installed_version("UpgradeWhenTheManifestsScratchCopyFails", "/p", kManifestScratchFails,
                                 gone::kNothing, 8, {adobe_failed(8)}, kLightroomPlugIns),
    unreadable_installed_version("SilentUpdateWhenTheManifestCannotBeReadAgain", "/su priv-admin",
                                 kManifestScratchFailsTheSecondTime, gone::kNothing,
                                 kLightroomBit | kSilentUpdateFailed, {adobe_failed(8)},
                                 kIllustratorFiles | kLightroomPlugIns),
    unreadable_installed_version("UpgradeWhenTheManifestCannotBeReadAgain", "/p",
                                 kManifestScratchFailsTheSecondTime, gone::kNothing, 8, {adobe_failed(8)},
                                 kIllustratorFiles | kLightroomPlugIns),
    unreadable_installed_version("SilentUpdateWithoutTheInstalledManifest", "/su priv-admin", "",
                                 gone::kManifest, kLightroomBit | kSilentUpdateFailed, {adobe_failed(8)},
                                 kLightroomPlugIns),
    unreadable_installed_version("UpgradeWithoutTheInstalledManifest", "/p", "", gone::kManifest, 8,
                                 {adobe_failed(8)}, kLightroomPlugIns),
    unreadable_installed_version("SilentUpdateWhenInfoLuasScratchCopyFails", "/su priv-admin",
                                 kInfoLuaScratchFails, gone::kNothing, kAdobeBit | kSilentUpdateFailed,
                                 {lightroom_failed(8)}, kExtension | kIllustratorFiles),
    unreadable_installed_version("UpgradeWhenInfoLuasScratchCopyFails", "/p", kInfoLuaScratchFails,
                                 gone::kNothing, 8, {lightroom_failed(8)}, kExtension | kIllustratorFiles),
    unreadable_installed_version("SilentUpdateWithoutInfoLuaInEitherVariant", "/su priv-admin", "",
                                 gone::kInfoLua, kAdobeBit | kSilentUpdateFailed, {lightroom_failed(8)},
                                 kExtension | kIllustratorFiles),
    unreadable_installed_version("UpgradeWithoutInfoLuaInEitherVariant", "/p", "", gone::kInfoLua, 8,
                                 {lightroom_failed(8)}, kExtension | kIllustratorFiles),
    older_illustrator_files(
        "InstallIllustratorAfterAKilledUpgradeLeftOlderIllustratorFiles", "/ic 5c018ceeb4979712",
        std::nullopt, {2020, 2021, 2022, 2023}, "SYSTEM", 0, 0x2000,
        {{"5c018ceeb4979712", 0, "CAdobePlugIn::Install", kInstall}, final_report(kInstall)}, true),
    // A sticky folder is no exception: other accounts may take any name that is free in it.
    refused_cep_host("InstallIntoAHostFolderEveryAccountMayWrite", std::filesystem::perms(0777)),
    refused_cep_host("InstallIntoAStickyHostFolderEveryAccountMayWrite", std::filesystem::perms(01777)),
    refused_plugins_folder("InstallIntoAPlugInsFolderEveryAccountMayWrite", std::filesystem::perms(0777)),
    refused_plugins_folder("InstallIntoAStickyPlugInsFolderEveryAccountMayWrite",
                           std::filesystem::perms(01777)),
    refused_uninstall_hosts("UninstallFromHostFoldersEveryAccountMayWrite", std::filesystem::perms(0777),
                            false),
    refused_uninstall_hosts("UninstallFromStickyHostFoldersEveryAccountMayWrite",
                            std::filesystem::perms(01777), false),
    refused_uninstall_hosts("UninstallFromAPlugInsFolderEveryAccountMayWrite", std::filesystem::perms(0777),
                            true),
    refused_uninstall_hosts("UninstallFromAStickyPlugInsFolderEveryAccountMayWrite",
                            std::filesystem::perms(01777), true),
    planted_at_the_plugins_name(
        "InstallOverAnotherAccountsEmptyFolderInAnOpenCepHost", "/ic 5c018ceeb4979712", false,
        planting::kEmptyFolder, 8, 0x2008,
        {{"5c018ceeb4979712", 2, "CAdobePlugIn::Install", kInstall}, final_report(kInstall)}),
    planted_at_the_plugins_name(
        "InstallOverAnotherAccountsLinkInAnOpenCepHost", "/ic 5c018ceeb4979712", false, planting::kLink, 8,
        0x2008, {{"5c018ceeb4979712", 2, "CAdobePlugIn::Install", kInstall}, final_report(kInstall)}),
    planted_at_the_plugins_name("QueryWithAnotherAccountsEmptyFolderInAnOpenCepHost", "/q", false,
                                planting::kEmptyFolder, 0, 0, {final_report(kInstall)}),
    planted_at_the_plugins_name("QueryWithAnotherAccountsLinkInAnOpenCepHost", "/q", false, planting::kLink,
                                0, 0, {final_report(kInstall)}),
    planted_at_the_plugins_name(
        "InstallOverAnotherAccountsEmptyFoldersInOpenModulesFolders", "/i d53155da84dfb749", true,
        planting::kEmptyFolder, 30, 0x201E,
        {{"d53155da84dfb749", 2, "CLightRoomPlugIn::Install", kInstall}, final_report(kInstall)}),
    planted_at_the_plugins_name("QueryWithAnotherAccountsLinksInOpenModulesFolders", "/q", true,
                                planting::kLink, 0, 0, {final_report(kInstall)}),
    unread_version_in_open_cep_host("QueryUpgradesWithAFifoAtTheManifestOfAnOpenHostFolder", true),
    unread_version_in_open_cep_host("QueryUpgradesWithALinkAtTheManifestOfAnOpenHostFolder", false),
    // The program's own lock arguments, 10 waits of 6 s: the run takes a minute.
    {"LockHeldThroughout", "/r", [] { return machine{}; }, "", 183, 0x800700B7u, {}, {}, false, true},
    // A dangling link where the product's data folder belongs: the updates endpoint (its
    // pipeline) cannot be made, so the proxy has no routes; the run goes on and its report ends
    // at once, unsent.
    {"UpdatesEndpointCannotBeMade",
     "/test1",
     [] { return machine{}; },
     "",
     0,
     0,
     {},
     {},
     false,
     false,
     [](const testing_support::TempSystemRoot& root) {
       std::filesystem::remove_all(root / "ProgramData/NorvCorvidaPlus");
       std::filesystem::create_symlink(root / "nowhere", root / "ProgramData/NorvCorvidaPlus");
     }},
};

std::string describe(const std::vector<status_report>& reports) {
  std::ostringstream out;
  for (const auto& r : reports)
    out << "  {guid \"" << r.guid << "\", status " << r.status << ", text \"" << r.text << "\", operation "
        << r.operation << "}\n";
  return out.str();
}

class Quillet2AcceptanceTest : public testing_support::SystemRootTest,
                               public ::testing::WithParamInterface<acceptance_row> {};

TEST_P(Quillet2AcceptanceTest, Row) {
  const acceptance_row& row = GetParam();
  if (row.another_account && ::geteuid() != 0)
    GTEST_SKIP() << "giving a folder to another account needs root";
  installer::prepare_machine(root_, row.state());
  if (row.arrange) row.arrange(root_);
  installer::updater_standin_process standin(root_.path());
  if (!row.identity.empty()) root_.run_as(row.identity);
  std::unique_ptr<lock_holder> holder;
  if (row.lock_held) {
    const auto name = L"Local\\priv-non-admin_norvcorvidaplus_plugin_installer";
    holder = std::make_unique<lock_holder>(root_ / "holder", *standins::utf::to_utf8(name));
  }

  // Bounded: the longest row waits a minute for the lock.
  const program_run done = run_program(NORV_QUILLET2, row.command_line, root_.path());
  EXPECT_EQ(done.exit_status, row.exit_status) << "program output:\n" << done.output;
  EXPECT_EQ(done.result, std::to_string(row.result));

  const auto all_reports = installer::reports_from_journal();
  std::vector<status_report> reports;
  for (const auto& r : all_reports)
    if (r.status != kInProgress) reports.push_back(r);
  EXPECT_EQ(reports.size() != all_reports.size(), row.progress) << describe(all_reports);
  ASSERT_EQ(reports.size(), row.reports.size()) << describe(all_reports);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].guid, row.reports[i].guid);
    EXPECT_EQ(reports[i].status, row.reports[i].status);
    EXPECT_EQ(reports[i].operation, row.reports[i].operation);
    if (!row.reports[i].text.empty()) {
      EXPECT_EQ(reports[i].text, row.reports[i].text);
    }
  }

  std::map<std::string, std::size_t> runs;
  for (const auto& line : root_.journal()) ++runs[line.value("tool", std::string())];
  EXPECT_EQ(runs, row.tool_runs) << describe(all_reports);
  if (row.check) row.check(root_);
}

INSTANTIATE_TEST_SUITE_P(Switches, Quillet2AcceptanceTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<acceptance_row>& info) {
                           return info.param.name;
                         });

// Runs of the program one after another on one machine.
class Quillet2RunsTest : public testing_support::SystemRootTest {
 protected:
  // One run of `command_line`: its exit status and full result.
  std::pair<int, std::string> run(const std::string& command_line) {
    const program_run done = run_program(NORV_QUILLET2, command_line, root_.path());
    EXPECT_TRUE(done.started);
    return {done.exit_status, done.result};
  }
};

// A link of root's that leads nowhere where the second Lightroom Classic variant's Modules folder
// belongs (that variant removed, say), beside the plug-in current in the first. The copy meets the
// link at the folder's name and refuses it, so the query leaves that variant out as the upgrade
// does: what /qnu counts is what /p can do, and neither asks for the same upgrade run after run.
TEST_F(Quillet2RunsTest, ADanglingLinkAtAModulesFolderIsLeftOutByTheQueryAsByTheUpgrade) {
  namespace payload = testing_support::plugin_payload;
  machine m = with_runtime_and_marker();
  m.payload.lightroom_version_table = payload::lightroom_version_table(m.payload.version);
  m.lightroom_variants = {1, 2};
  m.lightroom_installed = true;
  installer::prepare_machine(root_, m);
  const std::filesystem::path modules = payload::lightroom_plugin_folder(root_.path(), 2).parent_path();
  std::filesystem::remove_all(modules);
  std::filesystem::create_symlink(root_ / "nowhere", modules);
  const auto first = payload::snapshot(payload::lightroom_plugin_folder(root_.path(), 1));
  installer::updater_standin_process standin(root_.path());

  EXPECT_EQ(run("/qnu"), std::make_pair(0, std::string("0")));
  EXPECT_EQ(run("/p"), std::make_pair(5, std::string("261")));
  EXPECT_EQ(run("/qnu"), std::make_pair(0, std::string("0")));
  EXPECT_TRUE(std::filesystem::is_symlink(modules));
  EXPECT_FALSE(std::filesystem::exists(root_ / "nowhere"));
  EXPECT_EQ(payload::snapshot(payload::lightroom_plugin_folder(root_.path(), 1)), first);
}

}  // namespace
}  // namespace plugin_installer_app_testing
