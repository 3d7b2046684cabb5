#include "platform/process_termination.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine_record_patch.h"
#include "platform/process.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "win/user_tokens.h"

namespace norv::util::platform {
namespace {

// The test runner's own name never reaches kill: only the tools installed here are named, under
// names made from this root's unique suffix, since a snapshot sees every process of the machine
// (tests running at once included).
class ProcessTermination : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    // "nr-XXXXXX", lower-cased: a tool's script and journal go by its lower-cased name.
    std::string suffix = root_.path().filename().string().substr(3);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    helper_name_ = "helper" + suffix + ".exe";
    corvida_name_ = "corvidapl" + suffix + ".exe";  // 19 characters, more than the kernel's 15
    ASSERT_EQ(corvida_name_.size(), 19u);
    helper_ = root_.install_tool("Windows/System32/" + helper_name_).string();
    corvida_ = root_.install_tool("Program Files/Norrvale/" + corvida_name_).string();
    root_.script(helper_name_, {{"delayMs", 60000}});
    root_.script(corvida_name_, {{"delayMs", 60000}});
  }

  // Starts an idling tool and waits until it runs (its journal line is written).
  norv::platform::Process& start(const std::string& path) {
    auto& process = *processes_.emplace_back(std::make_unique<norv::platform::Process>(path));
    EXPECT_TRUE(process.spawn(false, {}));
    const auto pid = process.getProcessInformation().dwProcessId;
    EXPECT_TRUE(root_.wait_for_tool_start(pid));
    return process;
  }

  static std::uint32_t pid_of(const norv::platform::Process& process) {
    return process.getProcessInformation().dwProcessId;
  }

  // Ends what a test left running; the Processes then reap their children.
  void TearDown() override {
    root_.run_as("SYSTEM");
    kill(helper_name_);
    kill(corvida_name_);
    for (auto& process : processes_) process->wait();
  }

  std::string helper_name_, corvida_name_;
  std::string helper_;
  std::string corvida_;
  std::vector<std::unique_ptr<norv::platform::Process>> processes_;
  testing_support::LogCapture log_;
};

TEST_F(ProcessTermination, EveryCopyIsFoundInSnapshotOrderAndEnded) {
  auto& first = start(helper_);
  auto& second = start(helper_);
  const std::vector<std::uint32_t> both{pid_of(first), pid_of(second)};
  EXPECT_EQ(find_processes_by_name(helper_name_), both);
  EXPECT_TRUE(is_process_running(helper_name_));

  EXPECT_EQ(kill(helper_name_), both);
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(second.wait());
  EXPECT_EQ(first.getExitCode(), 15u);
  EXPECT_EQ(second.getExitCode(), 15u);
  EXPECT_FALSE(is_process_running(helper_name_));
}

TEST_F(ProcessTermination, OnlyTheExactFileNameMatches) {
  auto& corvida = start(corvida_);
  EXPECT_EQ(find_processes_by_name(corvida_name_), std::vector<std::uint32_t>{pid_of(corvida)});
  std::string upper = corvida_name_;
  upper[0] = 'C';
  const std::string misses[] = {upper,
                                corvida_name_.substr(0, corvida_name_.size() - 4),
                                corvida_,
                                "Norrvale/" + corvida_name_,
                                corvida_name_.substr(0, 15),  // what the kernel's short name holds
                                "",
                                corvida_name_ + "\xFF"};
  for (const auto& name : misses) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(find_processes_by_name(name).empty());
    EXPECT_FALSE(is_process_running(name));
    EXPECT_TRUE(kill(name).empty());
  }
  EXPECT_TRUE(is_process_running(corvida_name_));  // untouched
}

TEST_F(ProcessTermination, AccessIsTheIdentityModels) {
  auto& alices = start(helper_);  // alice, the default identity
  root_.run_as("bob");
  EXPECT_TRUE(kill(helper_name_).empty());
  EXPECT_TRUE(
      log_.contains(spdlog::level::warn, "Could not open process for termination (err = 0X00000005)\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Could not assign debug privilege (err = 0X00000514)\n"));
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::debug, "Init 0x"));
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::debug, "Close 0x"));

  root_.run_as("SYSTEM");
  auto& systems = start(corvida_);
  root_.run_as("alice");
  EXPECT_TRUE(kill(corvida_name_).empty());  // an administrator, but not over SYSTEM

  root_.run_as("SYSTEM");
  EXPECT_EQ(kill(helper_name_), std::vector<std::uint32_t>{pid_of(alices)});
  EXPECT_EQ(kill(corvida_name_), std::vector<std::uint32_t>{pid_of(systems)});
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
  EXPECT_EQ(kill(helper_name_), std::vector<std::uint32_t>{pid_of(alices)});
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
  EXPECT_EQ(kill(helper_name_), std::vector<std::uint32_t>{pid_of(again)});
  EXPECT_EQ(log_.matching("Could not open process for termination").size(), before + 1);
}

TEST_F(ProcessTermination, AnImpersonatingThreadUsesItsOwnTokensPrivilege) {
  auto machine = standins::read_machine_record();
  for (auto& account : machine["accounts"])
    if (account["name"] == "bob") account["privileges"] = {"debug"};
  norv::platform::testing::patch_machine_record({{"accounts", machine["accounts"]}});
  root_.run_as("SYSTEM");
  auto& systems = start(corvida_);
  root_.run_as("alice");  // an administrator without the debug privilege

  const win::HANDLE bob = standins::make_account_token("bob", win::TokenImpersonation);
  ASSERT_TRUE(win::ImpersonateLoggedOnUser(bob));
  win::CloseHandle(bob);
  EXPECT_EQ(kill(corvida_name_), std::vector<std::uint32_t>{pid_of(systems)});  // bob's debug privilege
  ASSERT_TRUE(win::RevertToSelf());
  ASSERT_TRUE(systems.wait());
  EXPECT_EQ(systems.getExitCode(), 15u);

  // alice's own token was not touched: as herself she still cannot end SYSTEM's processes.
  root_.run_as("SYSTEM");
  start(corvida_);  // ended by TearDown
  root_.run_as("alice");
  EXPECT_TRUE(kill(corvida_name_).empty());
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Could not assign debug privilege (err = 0X00000514)\n"));
  EXPECT_TRUE(is_process_running(corvida_name_));
}

}  // namespace
}  // namespace norv::util::platform
