// The VSTO runtime step against the vstor_redist.exe stand-in in a fresh system root: detection
// by the runtime's HKLM entry, the redistributable's run and what refuses it.

#include "plugin_installer/vsto_runtime.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "plugin_installer/payload_check.h"
#include "plugin_installer/qltu_utility.h"
#include "standins/registry_json.h"
#include "testing/installer_harness/fixture_machine.h"
#include "testing/installer_harness/host_tools.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace {

namespace fs = std::filesystem;
namespace host_tools = testing_support::host_tools;
using testing_support::LogCapture;
using testing_support::installer::kVstoRuntimeKey;


// Gives the tests the registry value that detection reads. The write goes by the harness's
// kVstoRuntimeKey and the read by kVstoRuntimeUninstallKey, so both constants have to name the
// same entry.
class VstoRuntimeTest : public testing_support::SystemRootTest {
 protected:
  void set_runtime_version(const std::string& version) {
    standins::registry_json::import_json({{kVstoRuntimeKey, {{"DisplayVersion", {{"sz", version}}}}}});
  }
  static std::wstring runtime_version() {
    return ReadRegistryString(win::HKEY_LOCAL_MACHINE, kVstoRuntimeUninstallKey, L"DisplayVersion");
  }
};

TEST_F(VstoRuntimeTest, CountsOnlyThreeNumbersOfAtLeastTheRequiredVersion) {
  // Has to come before the first set_runtime_version, which creates the entry.
  EXPECT_FALSE(AreVisualStudioRunTimeToolsInstalled());  // no entry at all
  // The rejected rows fail in two ways: "10.0", "", "ten.0.60910" and "10.0.x" do not parse as
  // three numbers, while "10.0.60909", "9.9.99999" and "-10.0.60910" parse but compare too low.
  const struct {
    const char* version;
    bool installed;
  } cases[] = {
      {"10.0.60910", true}, {"10.1.0", true},    {"11.0.0", true},  {"10.0.60910.0", true},
      {"10.0.60909", false}, {"9.9.99999", false}, {"10.0", false},  {"", false},
      {"ten.0.60910", false}, {"10.0.x", false},   {"-10.0.60910", false},
      {"10.0.99999999999999999999", true},  // saturates rather than overflows
  };
  for (const auto& c : cases) {
    set_runtime_version(c.version);
    EXPECT_EQ(AreVisualStudioRunTimeToolsInstalled(), c.installed) << c.version;
  }
}

TEST_F(VstoRuntimeTest, APresentRuntimeRunsNothing) {
  // With the program in place, the empty journal at the end means that it was not started, not
  // that it was absent.
  host_tools::install(root_, host_tools::kRuntimeRedistributable);
  set_runtime_version("10.0.60910");
  LogCapture log;
  EXPECT_EQ(InstallVisualStudioRunTimeTools(), static_cast<std::uint32_t>(PlugInResultCodes::VSTO_RUNTIME_PRESENT));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "COfficePlugIn::InstallVisualStudioRunTimeTools: already installed\n"));
  CVstoInstaller runtime;
  EXPECT_EQ(runtime.Install(false), 0);
  EXPECT_TRUE(runtime.IsInstalled());
  EXPECT_TRUE(root_.journal("vstor_redist.exe").empty());
}

TEST_F(VstoRuntimeTest, AMissingRuntimeIsInstalledByTheRedistributable) {
  host_tools::install(root_, host_tools::kRuntimeRedistributable);
  CVstoInstaller runtime;
  EXPECT_FALSE(runtime.IsInstalled());
  LogCapture log;
  EXPECT_EQ(runtime.Install(false), 0);
  // The test sets no version itself, so this value comes from the redistributable's run.
  EXPECT_EQ(runtime_version(), L"10.0.60910");
  EXPECT_TRUE(log.contains(spdlog::level::info, "InvokeRunTimeToolsInstaller: (return result) vstor_redist.exe returned 0\n"));
  const auto journal = root_.journal("vstor_redist.exe");
  // Stops the test on a wrong count, because the next lines index journal[0].
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["argv"], nlohmann::json({"/q"}));
  EXPECT_EQ(journal[0]["identity"], "alice");
  // Now present: a second install runs nothing.
  EXPECT_EQ(InstallVisualStudioRunTimeTools(), static_cast<std::uint32_t>(PlugInResultCodes::VSTO_RUNTIME_PRESENT));
  EXPECT_EQ(root_.journal("vstor_redist.exe").size(), 1u);
}

TEST_F(VstoRuntimeTest, TheRedistributableStartedIsTheOneThatWasChecked) {
  const fs::path tool = host_tools::install(root_, host_tools::kRuntimeRedistributable);
  const fs::path ran = root_ / "another program ran";
  // Right after the check, the redistributable is moved aside and another program takes its name.
  payload_check_testing::SetAfterPayloadCheck([&](const std::string& path) {
    fs::create_directories(tool.parent_path() / "aside");
    // A rename leaves an open file as it is, so the descriptor from the check still leads to the
    // checked program while its path now names the script written below.
    fs::rename(path, tool.parent_path() / "aside/vstor_redist.exe");
    root_.write_file(fs::relative(path, root_.path()), "#!/bin/sh\ntouch '" + ran.string() + "'\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  });
  const std::uint32_t result = InstallVisualStudioRunTimeTools();
  // The hook captures `tool`, `ran` and the fixture by reference and would outlive them, so it is
  // cleared before the expectations.
  payload_check_testing::SetAfterPayloadCheck(nullptr);
  EXPECT_EQ(result, 0u);
  // The script's only act is to create this file, so its absence shows that the script never ran.
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(root_.journal("vstor_redist.exe").size(), 1u);
  EXPECT_EQ(runtime_version(), L"10.0.60910");
}

// Each way the redistributable can fail or be refused, in a root of its own.
enum class Failure { kRestartNeeded, kNotElevated, kMissing, kUnsigned, kFolderWritableByOthers, kLink };

class VstoRuntimeFailureTest : public VstoRuntimeTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(VstoRuntimeFailureTest, GivesTwentyAndLeavesNoRuntime) {
  const fs::path folder = testing_support::plugin_payload::data_folder(root_.path()) / "Plugins/VSTO";
  // True when the program is expected to start and then fail, false when the payload check should
  // refuse it first. The last two expectations depend on it.
  bool runs = true;
  switch (GetParam()) {
    case Failure::kRestartNeeded:
      host_tools::install(root_, host_tools::kRuntimeRedistributable);
      // 3010 is the Windows code for success with a restart pending; like any nonzero exit code it
      // counts as a failure here.
      root_.script("vstor_redist.exe", {{"exitCode", 3010}});
      break;
    case Failure::kNotElevated:
      host_tools::install(root_, host_tools::kRuntimeRedistributable);
      // The payload is in order, so the program does start; it is the program that refuses bob,
      // hence `runs` stays true.
      root_.run_as("bob");
      break;
    case Failure::kMissing:
      runs = false;
      break;
    case Failure::kUnsigned:
      host_tools::install(root_, host_tools::kRuntimeRedistributable, false);
      runs = false;
      break;
    case Failure::kFolderWritableByOthers:
      host_tools::install(root_, host_tools::kRuntimeRedistributable);
      // The file itself is unchanged, but whoever may write to its folder could swap it. The add
      // option keeps the folder's other permission bits, which the default would replace.
      fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
      runs = false;
      break;
    case Failure::kLink: {
      // The link's target is installed like the good copies, only in another folder, so the link
      // is what gets refused. The usual folder then has to be created by hand.
      const auto real = host_tools::install(root_, "Plugins/Elsewhere/vstor_redist.exe");
      fs::create_directories(folder);
      fs::create_symlink(real, folder / "vstor_redist.exe");
      runs = false;
      break;
    }
  }
  // Capturing starts after the setup, so the expectations see only what the install call logs.
  LogCapture log;
  EXPECT_EQ(InstallVisualStudioRunTimeTools(), static_cast<std::uint32_t>(PlugInResultCodes::VSTO_RUNTIME_FAILED));
  EXPECT_TRUE(runtime_version().empty());
  EXPECT_EQ(root_.journal("vstor_redist.exe").size(), runs ? 1u : 0u);
  // Both error branches of InvokeRunTimeToolsInstaller log with this prefix, so it holds for
  // refused and failed runs alike.
  EXPECT_TRUE(log.contains_prefix(spdlog::level::err, "InvokeRunTimeToolsInstaller: "));
  EXPECT_EQ(log.contains_prefix(spdlog::level::err, "Payload check: refused "), !runs);
}

// A value added to Failure is tested only once it is listed here as well.
INSTANTIATE_TEST_SUITE_P(Failures, VstoRuntimeFailureTest,
                         ::testing::Values(Failure::kRestartNeeded, Failure::kNotElevated, Failure::kMissing,
                                           Failure::kUnsigned, Failure::kFolderWritableByOthers, Failure::kLink));

TEST_F(VstoRuntimeTest, ThePseudoPlugInAnswersForItsGuidAndIsNeverRemoved) {
  // The version is set so that IsInstalled can show, after UnInstall, that the entry is still
  // there.
  set_runtime_version("10.0.60910");
  CVstoInstaller runtime;
  EXPECT_TRUE(runtime.IsThisYou(L"15DDA906DFDFFC11"));
  // One character short: a shared beginning is not enough for a match.
  EXPECT_FALSE(runtime.IsThisYou(L"15dda906dfdffc1"));
  EXPECT_EQ(runtime.UnInstall(), 0);
  EXPECT_TRUE(runtime.IsInstalled());
  // Even a version far above the installed 10.0.60910 asks for no upgrade.
  EXPECT_EQ(runtime.IsUpgradeNeeded(L"99.0.0"), PlugInResultCodes::UPGRADE_NOT_NEEDED);
  EXPECT_TRUE(runtime.NeedsTrustSettings());
  EXPECT_EQ(runtime.GetDisplayName(), L"VSTO");
}

}  // namespace
