/*
 * Launches a signed test tool through the product's own pipeline storage and judges the outcome by
 * the return value, the log and the tool's journal. The base fixture lays out a NEXT depository on
 * disk, the table fixture runs rows of LaunchCase against it, and the single tests cover a failed
 * process creation, the internal-publisher check and a file swapped between check and start. A
 * test has to place setup.exe itself, since store_next writes only the manifest and the
 * depository.
 */
#include "installer/updater_launch.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/application/product_configuration.h"
#include "config/feature_flags/features.h"
#include "installer/executable_check.h"
#include "installer/installer.h"
#include "installer/installer_test_support.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "platform/paths/paths.h"
#include "standins/faults.h"
#include "testing/waits.h"

namespace norv::installer::test {
namespace {

using norv::protocol::updates::Depository;
using norv::protocol::updates::Depot;

constexpr const char* kManifest =
    R"({"installer": {"installer": {"executable": "{depot}/setup.exe", "arguments": ["/S"]}}})";

// The NEXT depository of the product's pipeline storage holds one depot, by default PRESENT with
// a manifest naming "{depot}/setup.exe" with "/S"; setup.exe is standin-tool signed by a trusted
// publisher other than "Norrvale Inc".
class UpdaterLaunchTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    // Must exist before make_pipeline_configuration() is called, both by store_next and by the
    // launch itself.
    norv::util::feature_flags::features::create_if_absent();
    depot_folder_ = root_ / "ProgramData/NorvCorvidaPlus/depots/norvcorvidaplus";
    setup_ = depot_folder_ / "setup.exe";
  }
  void TearDown() override {
    // Cleared first because a hook may hold references to locals of a test body that has already
    // returned.
    testing_hooks::set_after_executable_check({});
    norv::util::feature_flags::features::destroy();
    LaunchTest::TearDown();
  }

  void store_next(Depot::State state = Depot::PRESENT, const std::string& manifest = kManifest) {
    root_.write_file(depot_folder_ / "manifest.json", manifest);
    Depository next;
    next.set_build_id("101");
    next.set_version("2.1.0");
    auto* depot = next.add_depots();
    depot->set_name("norvcorvidaplus");
    depot->set_state(state);
    depot->set_local_folder(depot_folder_.string());
    depot->add_files("manifest.json");
    // Written through the same product configuration that the launch reads with, so the launch
    // finds this depository without being given a path.
    auto storage = std::make_shared<norv::pipeline::pipeline_file_storage>(
        norv::configuration::application::make_pipeline_configuration());
    storage->prepare();
    storage->store_next_depository(next);
  }

  std::filesystem::path depot_folder_;
  std::filesystem::path setup_;
};

// One launch of a table: the fixture as `prepare` lays it out, then the call's result, the
// started command line (none: nothing starts) and the error lines.
struct LaunchCase {
  const char* name;
  std::function<void()> prepare;
  const char* argument;
  bool automatic;
  bool result;
  std::optional<std::vector<std::string>> argv;
  std::vector<std::string> error_prefixes;
};

class UpdaterLaunchTableTest : public UpdaterLaunchTest {
 protected:
  void run(const std::vector<LaunchCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Removes the depots, setup.exe and stored depository of the previous row, so "no next
      // depository" really has none.
      std::filesystem::remove_all(root_ / "ProgramData/NorvCorvidaPlus");
      // The journal would otherwise still hold the previous row's start, and the wait for exactly
      // one entry would count it.
      std::filesystem::remove(root_ / ".system/journal/tools.jsonl");
      testing_support::LogCapture log;
      c.prepare();

      EXPECT_EQ(launch_updater_install_with_argument(c.argument, c.automatic), c.result);
      EXPECT_TRUE(log.contains(spdlog::level::info, "Launching updater installer...\n"));
      for (const auto& prefix : c.error_prefixes) {
        EXPECT_TRUE(log.contains_prefix(spdlog::level::err, prefix)) << prefix;
      }
      if (c.argv) {
        // The launch does not wait for the started tool, so its journal entry can appear after the
        // call has returned. A failed wait leaves run() at once, and the remaining rows are not
        // tried.
        ASSERT_TRUE(testing_support::WaitUntil([&] { return root_.journal("setup.exe").size() == 1; }));
        EXPECT_EQ(root_.journal("setup.exe")[0]["argv"], *c.argv);
        // Only the executable is quoted in the logged command line. For the arguments /S, -silent
        // and --auto the line reads: running ["<setup path>" /S -silent --auto]...
        std::string expected = " running [\"" + setup_.string() + "\"";
        for (const auto& argument : *c.argv) expected += " " + argument;
        EXPECT_TRUE(log.contains(spdlog::level::info, expected + "]...\n"));
      } else {
        EXPECT_TRUE(root_.journal("setup.exe").empty());
      }
      // A row that fails without error lines stands for a lookup that found nothing, which is
      // reported at info level and not as an error.
      if (!c.result && c.error_prefixes.empty()) {
        EXPECT_TRUE(log.contains(spdlog::level::info, "  unable to find an installer for the depository!\n"));
      }
    }
  }

  // setup.exe signed by `by`, and the default NEXT depository.
  std::function<void()> signed_by(signer by) {
    // `by` is captured by value because the lambda runs later, inside run(), when this call has
    // long returned.
    return [this, by] {
      tool(setup_, by);
      store_next();
    };
  }
  std::string untrusted_line() const {
    return "[Launchable validation] Command has an executable '" + setup_.string() +
           "' with untrusted certificate!\n";
  }
  // Ends at the opening quote, so it matches as a prefix whatever the path is; a row that appends
  // the path and the closing quote pins the whole line.
  const std::string refused_ =
      "Updater installer cannot be launched due to certificate validation failure! Executable: '";
};

TEST_F(UpdaterLaunchTableTest, StartsTheManifestsCommandThenTheArgumentThenAuto) {
  run({
      {"null argument", signed_by(signer::other_publisher), nullptr, false, true, std::vector<std::string>{"/S"},
       {}},
      {"argument and automatic", signed_by(signer::other_publisher), "-silent", true, true,
       std::vector<std::string>{"/S", "-silent", "--auto"}, {}},
  });
}

TEST_F(UpdaterLaunchTableTest, WithoutAPresentInstallerNothingStarts) {
  // Both rows put a well-signed setup.exe in place, so only the missing depository or the depot's
  // state can be what keeps it from starting.
  run({
      {"no next depository", [&] { tool(setup_, signer::other_publisher); }, nullptr, false, false, std::nullopt,
       {}},
      {"no present depot",
       [&] {
         tool(setup_, signer::other_publisher);
         store_next(Depot::DOWNLOADING);
       },
       nullptr, false, false, std::nullopt, {}},
  });
}

TEST_F(UpdaterLaunchTableTest, AnInstallerWithoutATrustedSignatureIsRefused) {
  run({
      {"unsigned", signed_by(signer::none), nullptr, false, false, std::nullopt,
       {untrusted_line(), refused_ + setup_.string() + "'\n"}},
      {"changed after signing",
       [&] {
         tool(setup_, signer::other_publisher);
         // The bytes added after signing make the file differ from what was signed, so the
         // signature no longer holds although the publisher is trusted.
         std::ofstream(setup_, std::ios::app) << "appended";
         store_next();
       },
       nullptr, false, false, std::nullopt, {untrusted_line(), refused_}},
      {"untrusted", signed_by(signer::untrusted), nullptr, false, false, std::nullopt,
       {untrusted_line(), refused_}},
      {"expired", signed_by(signer::expired), nullptr, false, false, std::nullopt,
       {untrusted_line(), refused_}},
      {"empty executable",
       [&] {
         // No setup.exe is placed here. The lookup still accepts the command, and it is the check
         // that refuses it, so the second error line ends with an empty pair of quotes.
         store_next(Depot::PRESENT, R"({"installer": {"installer": {"executable": "", "arguments": ["/S"]}}})");
       },
       nullptr, false, false, std::nullopt,
       {"[Launchable validation] There's no command or executable. Launchable is invalid!\n",
        refused_ + "'\n"}},
  });
}

TEST_F(UpdaterLaunchTest, AFailedStartIsAFailedLaunch) {
  tool(setup_, signer::other_publisher);
  store_next();
  // The file is present and signed, so the lookup and the check pass and the process creation is
  // the step that fails.
  auto fault = standins::faults::arm(standins::faults::process_create, {});
  EXPECT_FALSE(launch_updater_install(false));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Updater installer could not be started: 2\n"));
  EXPECT_TRUE(root_.journal("setup.exe").empty());
}

TEST_F(UpdaterLaunchTest, TheInstallersPublisherPassesTheLaunchButNotTheInternalCheck) {
  tool(setup_, signer::other_publisher);
  // The second argument asks for an internal publisher: the same file passes with false and is
  // refused with true.
  EXPECT_TRUE(installer::validate_executable(setup_.string(), false));
  EXPECT_FALSE(installer::validate_executable(setup_.string(), true));
  norv::protocol::installer::CommandLine command;
  command.set_executable(setup_.string());
  // Here the internal check is asked for, so the command is refused with its own error text and
  // nothing starts.
  installer::run_command_detached(command, false, true);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "[Launchable validation] Command has an executable '" +
                                                    setup_.string() + "' with invalid or not internal certificate!\n"));
  EXPECT_TRUE(root_.journal("setup.exe").empty());
}

// A file renamed over the checked one between the check and the start never runs: the start
// uses the descriptor the check read.
TEST_F(UpdaterLaunchTest, TheCheckedFileIsTheStartedFile) {
  tool(setup_, signer::other_publisher);
  store_next();
  const auto swapped_marker = root_ / "swapped";
  const auto impostor = root_.write_file("impostor", "#!/bin/sh\ntouch '" + swapped_marker.string() + "'\n");
  // The script must be executable, or it could not leave its marker even if the launch did start
  // it, and the test would prove nothing.
  std::filesystem::permissions(impostor, std::filesystem::perms(0755));
  int swaps = 0;
  // Runs after the check and before the start, and puts the script at the checked path. A start by
  // path would run the script and create the marker.
  testing_hooks::set_after_executable_check([&](const std::string& path) {
    ++swaps;
    std::filesystem::rename(impostor, path);
  });

  EXPECT_TRUE(launch_updater_install(false));
  // Shows that the swap took place; without it the remaining checks would pass on an ordinary
  // launch.
  EXPECT_EQ(swaps, 1);
  // Waits for either outcome, so a started script ends the wait too and is then reported by the
  // checks below.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return !root_.journal().empty() || std::filesystem::exists(swapped_marker); }));
  const auto journal = root_.journal();
  ASSERT_EQ(journal.size(), 1u);
  // The tool names itself after its own image, which the rename left without a name.
  EXPECT_EQ(journal[0]["tool"], "setup.exe (deleted)");
  EXPECT_FALSE(std::filesystem::exists(swapped_marker));
}

}  // namespace
}  // namespace norv::installer::test
