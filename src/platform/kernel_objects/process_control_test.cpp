// process_control: first instance per session, a lockdown every later member sees, a shutdown
// that waits for its waiter, and who may set a family's events.

#include "platform/kernel_objects/process_control.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/machine_record_patch.h"
#include "standins/identity.h"
#include "standins/machine_record.h"
#include "standins/spawn.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "win/last_error.h"
#include "win/processes.h"
#include "win/synch.h"
#include "win/waits.h"

namespace norv::util {
namespace {

constexpr const char* kNotLocked = "The lockdown event is not signaled.\n";
constexpr const char* kLocked = "The lockdown event is signaled - we're under lockdown!\n";
constexpr const char* kFirst = "The local instance event was never created. We're the first rodeo in town.\n";
constexpr const char* kNotFirst = "The local instance event already exists. We're not the first rodeo.\n";
constexpr const char* kHostileLockdown =
    "The lockdown event belongs to another user - its state is not trusted!\n";
constexpr const char* kHostileShutdown =
    "The shutdown event belongs to another user - its state is not trusted!\n";

class ProcessControlTest : public testing_support::SystemRootTest {
 protected:
  // This process's session for Local names (set on the test's only thread).
  static void enter_session(int session) { setenv("NORV_SESSION", std::to_string(session).c_str(), 1); }
  void TearDown() override { unsetenv("NORV_SESSION"); }

  // The exit code of the helper run as `account` in session 2.
  static win::DWORD helper(const std::vector<std::string>& arguments, const std::string& account) {
    standins::spawn_options options;
    options.environment = std::vector<std::string>{"NORV_IDENTITY=" + account, "NORV_SESSION=2"};
    win::PROCESS_INFORMATION info{};
    if (!standins::spawn(OBJECT_HELPER, arguments, options, &info)) return 0xFA11;
    win::DWORD code = 0xDEAD;
    if (win::WaitForSingleObject(info.hProcess, 20000) == win::WAIT_OBJECT_0) win::GetExitCodeProcess(info.hProcess, &code);
    win::CloseHandle(info.hThread);
    win::CloseHandle(info.hProcess);
    return code;
  }
};

TEST_F(ProcessControlTest, TheFirstCreateInASessionIsTheFirstRodeoAndLaterOnesAreNot) {
  enter_session(1);
  testing_support::LogCapture first_log;
  const auto first = process_control::create("norvfamily");
  EXPECT_TRUE(first_log.contains(spdlog::level::info, kNotLocked));
  EXPECT_TRUE(first_log.contains(spdlog::level::info, kFirst));
  EXPECT_TRUE(first->is_first_instance());
  EXPECT_FALSE(first->is_locked_down());

  testing_support::LogCapture second_log;
  const auto second = process_control::create("norvfamily");
  EXPECT_TRUE(second_log.contains(spdlog::level::info, kNotFirst));
  EXPECT_FALSE(second->is_first_instance());

  // Local names are per session: session 2 has its own first instance.
  enter_session(2);
  EXPECT_TRUE(process_control::create("norvfamily")->is_first_instance());
}

TEST_F(ProcessControlTest, ALockdownIsSeenByLaterMembersOfAnySessionAfterTheObjectGoes) {
  enter_session(1);
  auto installer = process_control::create("locked");
  ASSERT_TRUE(installer->lockdown());
  installer.reset();  // the event stays open for the process's life

  enter_session(2);
  testing_support::LogCapture log;
  const auto member = process_control::create("locked");
  EXPECT_TRUE(log.contains(spdlog::level::info, kLocked));
  EXPECT_TRUE(member->is_locked_down());
  EXPECT_TRUE(member->is_first_instance());  // first in session 2, though locked down
}

TEST_F(ProcessControlTest, AShutdownWithNoWaiterStaysSetUntilTheNextWaitTakesIt) {
  root_.run_as("alice");
  const auto control = process_control::create("ending");
  ASSERT_TRUE(control->shutdown());
  EXPECT_EQ(helper({"wait-event", "Global\\ending_shutdown", "0"}, "bob"), win::WAIT_OBJECT_0);
  EXPECT_EQ(helper({"wait-event", "Global\\ending_shutdown", "0"}, "bob"), win::WAIT_TIMEOUT);
}

TEST_F(ProcessControlTest, AnotherUserMayWaitOnTheFamilysEventsButNotSetThem) {
  root_.run_as("alice");
  const auto control = process_control::create("guarded");

  standins::set_thread_account("bob");
  const auto bobs = process_control::create("guarded");
  EXPECT_FALSE(bobs->shutdown());
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(bobs->lockdown());
  standins::set_thread_account(std::nullopt);

  EXPECT_EQ(helper({"set-event", "Global\\guarded_lockdown"}, "bob"), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(helper({"wait-event", "Global\\guarded_lockdown", "0"}, "bob"), win::WAIT_TIMEOUT);
  ASSERT_TRUE(control->lockdown());
  EXPECT_EQ(helper({"wait-event", "Global\\guarded_lockdown", "0"}, "bob"), win::WAIT_OBJECT_0);
}

// Family events that someone made before the controller: in session 0 any account may create
// Global objects, so a standard user there can be first. Only events of the controller's own
// account, the administrators or SYSTEM are believed.
struct FirstMaker {
  const char* name;
  const char* creator;     // makes both Global events, the lockdown one already set
  const char* controller;  // runs process_control::create
  bool believed;
};

class ProcessControlFirstMakerTest : public ProcessControlTest,
                                     public testing::WithParamInterface<FirstMaker> {
 protected:
  void TearDown() override {
    standins::set_thread_account(std::nullopt);
    ProcessControlTest::TearDown();
  }
};

TEST_P(ProcessControlFirstMakerTest, OnlyEventsOfTheControllerOrAnAdministratorAreBelieved) {
  const FirstMaker& maker = GetParam();
  enter_session(0);
  standins::set_thread_account(maker.creator);
  const win::HANDLE lockdown = win::CreateEventW(nullptr, win::TRUE, win::TRUE, L"Global\\fam_lockdown");
  const win::HANDLE shutdown = win::CreateEventW(nullptr, win::FALSE, win::FALSE, L"Global\\fam_shutdown");
  ASSERT_NE(lockdown, nullptr);
  ASSERT_NE(shutdown, nullptr);

  standins::set_thread_account(maker.controller);
  testing_support::LogCapture log;
  const auto control = process_control::create("fam");
  const bool shutdown_set = control->shutdown();
  const bool lockdown_set = control->lockdown();
  standins::set_thread_account(std::nullopt);

  EXPECT_EQ(control->is_locked_down(), maker.believed);
  EXPECT_EQ(log.contains(spdlog::level::info, kLocked), maker.believed);
  EXPECT_EQ(log.contains(spdlog::level::err, kHostileLockdown), !maker.believed);
  EXPECT_EQ(log.contains(spdlog::level::err, kHostileShutdown), !maker.believed);
  EXPECT_EQ(lockdown_set, maker.believed);
  EXPECT_EQ(shutdown_set, maker.believed);
  // A disbelieved event is left as its maker had it: never set through.
  EXPECT_EQ(win::WaitForSingleObject(shutdown, 0), maker.believed ? win::WAIT_OBJECT_0 : win::WAIT_TIMEOUT);
  win::CloseHandle(lockdown);
  win::CloseHandle(shutdown);
}

INSTANTIATE_TEST_SUITE_P(Makers, ProcessControlFirstMakerTest,
                         testing::Values(FirstMaker{"MadeBySystem", "SYSTEM", "alice", true},
                                         FirstMaker{"MadeByTheSameUser", "bob", "bob", true},
                                         FirstMaker{"MadeByAnotherUser", "bob", "alice", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An account whose name holds a blank: the events an elevated "Ann Lee" made are hers (so the
// administrators'), and "Ann", another account whose name is her first word, is not taken for her.
TEST_F(ProcessControlTest, AnElevatedAccountWithABlankInItsNameOwnsItsEventsWhole) {
  auto accounts = standins::read_machine_record()["accounts"];
  accounts.push_back({{"name", "Ann Lee"},
                      {"sid", "S-1-5-21-1000-1000-1000-1010"},
                      {"kind", "user"},
                      {"groups", {"S-1-1-0", "S-1-5-32-544", "S-1-5-32-545"}}});
  accounts.push_back({{"name", "Ann"},
                      {"sid", "S-1-5-21-1000-1000-1000-1011"},
                      {"kind", "user"},
                      {"groups", {"S-1-1-0", "S-1-5-32-545"}}});
  norv::platform::testing::patch_machine_record({{"accounts", accounts}});
  enter_session(1);

  standins::set_thread_account("Ann Lee");
  const auto first = process_control::create("annfam");
  ASSERT_TRUE(first->lockdown());
  testing_support::LogCapture log;
  const auto again = process_control::create("annfam");  // her next instance finds the events she made
  const bool shutdown_set = again->shutdown();
  standins::set_thread_account(std::nullopt);
  EXPECT_TRUE(again->is_locked_down());
  EXPECT_TRUE(log.contains(spdlog::level::info, kLocked));
  EXPECT_FALSE(log.contains(spdlog::level::err, kHostileLockdown));
  EXPECT_FALSE(log.contains(spdlog::level::err, kHostileShutdown));
  EXPECT_TRUE(shutdown_set);

  // Ann believes the administrators' events but may not set them.
  standins::set_thread_account("Ann");
  const auto anns = process_control::create("annfam");
  const bool lockdown_set = anns->lockdown();
  const win::DWORD error = win::GetLastError();
  standins::set_thread_account(std::nullopt);
  EXPECT_TRUE(anns->is_locked_down());
  EXPECT_FALSE(lockdown_set);
  EXPECT_EQ(error, win::ERROR_ACCESS_DENIED);
}

TEST_F(ProcessControlTest, ANameThatIsNotUtf8LeavesOnlyThePrefixesAndSuffixes) {
  const auto control = process_control::create("bad\xff");
  EXPECT_TRUE(control->shutdown());
  const win::HANDLE opened = win::OpenEventA(win::SYNCHRONIZE, win::FALSE, "Global\\_shutdown");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(win::WaitForSingleObject(opened, 0), win::WAIT_OBJECT_0);
  win::CloseHandle(opened);
}

}  // namespace
}  // namespace norv::util
