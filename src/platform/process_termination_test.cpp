#include "platform/process_termination.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine_record_patch.h"
#include "platform/process.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace norv::util::platform {
namespace {

// The test runner's own name never reaches kill: only the tools installed here are named.
class ProcessTermination : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    helper_ = root_.install_tool("Windows/System32/norvtest_helper.exe").string();
    corvida_ = root_.install_tool("Program Files/Norrvale/norvcorvidaplus.exe").string();
    root_.script("norvtest_helper.exe", {{"delayMs", 60000}});
    root_.script("norvcorvidaplus.exe", {{"delayMs", 60000}});
  }

  // Starts an idling tool and waits until it runs (its journal line is written).
  norv::platform::Process& start(const std::string& path) {
    auto& process = *processes_.emplace_back(std::make_unique<norv::platform::Process>(path));
    EXPECT_TRUE(process.spawn(false, {}));
    const auto pid = process.getProcessInformation().dwProcessId;
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      for (const auto& line : root_.journal())
        if (line["pid"] == pid) return true;
      return false;
    }));
    return process;
  }

  static std::uint32_t pid_of(const norv::platform::Process& process) {
    return process.getProcessInformation().dwProcessId;
  }

  // Ends what a test left running; the Processes then reap their children.
  void TearDown() override {
    root_.run_as("SYSTEM");
    kill("norvtest_helper.exe");
    kill("norvcorvidaplus.exe");
    for (auto& process : processes_) process->wait();
  }

  std::string helper_;
  std::string corvida_;
  std::vector<std::unique_ptr<norv::platform::Process>> processes_;
  testing_support::LogCapture log_;
};

TEST_F(ProcessTermination, EveryCopyIsFoundInSnapshotOrderAndEnded) {
  auto& first = start(helper_);
  auto& second = start(helper_);
  const std::vector<std::uint32_t> both{pid_of(first), pid_of(second)};
  EXPECT_EQ(find_processes_by_name("norvtest_helper.exe"), both);
  EXPECT_TRUE(is_process_running("norvtest_helper.exe"));

  EXPECT_EQ(kill("norvtest_helper.exe"), both);
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(second.wait());
  EXPECT_EQ(first.getExitCode(), 15u);
  EXPECT_EQ(second.getExitCode(), 15u);
  EXPECT_FALSE(is_process_running("norvtest_helper.exe"));
}

TEST_F(ProcessTermination, OnlyTheExactFileNameMatches) {
  auto& corvida = start(corvida_);
  EXPECT_EQ(find_processes_by_name("norvcorvidaplus.exe"), std::vector<std::uint32_t>{pid_of(corvida)});
  const std::string misses[] = {
      "NorvCorvidaPlus.exe",    "norvcorvidaplus", corvida_, "Norrvale/norvcorvidaplus.exe", "",
      "norvcorvidaplus.exe\xFF"};
  for (const auto& name : misses) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(find_processes_by_name(name).empty());
    EXPECT_FALSE(is_process_running(name));
    EXPECT_TRUE(kill(name).empty());
  }
  EXPECT_TRUE(is_process_running("norvcorvidaplus.exe"));  // untouched
}

TEST_F(ProcessTermination, AccessIsTheIdentityModels) {
  auto& alices = start(helper_);  // alice, the default identity
  root_.run_as("bob");
  EXPECT_TRUE(kill("norvtest_helper.exe").empty());
  EXPECT_TRUE(
      log_.contains(spdlog::level::warn, "Could not open process for termination (err = 0X00000005)\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Could not assign debug privilege (err = 0X00000514)\n"));
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::debug, "Init 0x"));
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::debug, "Close 0x"));

  root_.run_as("SYSTEM");
  auto& systems = start(corvida_);
  root_.run_as("alice");
  EXPECT_TRUE(kill("norvcorvidaplus.exe").empty());  // an administrator, but not over SYSTEM

  root_.run_as("SYSTEM");
  EXPECT_EQ(kill("norvtest_helper.exe"), std::vector<std::uint32_t>{pid_of(alices)});
  EXPECT_EQ(kill("norvcorvidaplus.exe"), std::vector<std::uint32_t>{pid_of(systems)});
  ASSERT_TRUE(alices.wait());
  EXPECT_EQ(alices.getExitCode(), 15u);
}

TEST_F(ProcessTermination, TheDebugPrivilegeIsSwitchedOnForTheOpenAlone) {
  auto machine = standins::read_machine_record();
  for (auto& account : machine["accounts"])
    if (account["name"] == "bob") account["privileges"] = {"debug"};
  norv::platform::testing::patch_machine_record({{"accounts", machine["accounts"]}});
  auto& alices = start(helper_);
  root_.run_as("bob");
  EXPECT_EQ(kill("norvtest_helper.exe"), std::vector<std::uint32_t>{pid_of(alices)});
  EXPECT_TRUE(
      log_.contains(spdlog::level::warn, "Could not open process for termination (err = 0X00000005)\n"));
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::debug, "Open process (res = 0X"));
  ASSERT_TRUE(alices.wait());
  EXPECT_EQ(alices.getExitCode(), 15u);

  // Reverted at once: a second of bob's victims needs the retry again.
  root_.run_as("alice");
  auto& again = start(helper_);
  root_.run_as("bob");
  const auto before = log_.matching("Could not open process for termination").size();
  EXPECT_EQ(kill("norvtest_helper.exe"), std::vector<std::uint32_t>{pid_of(again)});
  EXPECT_EQ(log_.matching("Could not open process for termination").size(), before + 1);
}

}  // namespace
}  // namespace norv::util::platform
