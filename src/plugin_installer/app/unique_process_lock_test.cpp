// The single-instance lock against a real owner in another process: first instance, an owner
// killed while holding it, one releasing during a later attempt, one that never lets go, and a
// mutex that cannot be opened. Short arguments (1 s per attempt, 3 attempts) keep the waits
// small; the program's 6 s x 10 runs once, in the acceptance table.

#include "plugin_installer/app/unique_process_lock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "plugin_installer/app/program_test_support.h"
#include "standins/utf.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"
#include "win/last_error.h"
#include "win/synch.h"
#include "win/waits.h"

namespace plugin_installer_app_testing {
namespace {

using norv::plugin_installer::acquire_unique_process_lock;
using norv::plugin_installer::unique_process_lock_name;
using spdlog::level::info;

constexpr const char* kStartRecord =
    "Trying to acquire unique process lock (iterations: 3, timeout seconds: 1)\n";

std::string status_record(std::uint32_t status) {
  char text[80];
  std::snprintf(text, sizeof text, "Unique process lock acquisition status: 0x%08X\n", status);
  return text;
}

class UniqueProcessLockTest : public testing_support::SystemRootTest {
 protected:
  std::string name() const { return *standins::utf::to_utf8(unique_process_lock_name()); }
  fs::path holder_folder() const { return root_ / "holder"; }
  testing_support::LogCapture log_;
};

TEST_F(UniqueProcessLockTest, NameIsThePrivilegeMarkersLocalMutex) {
  EXPECT_EQ(unique_process_lock_name(), L"Local\\priv-non-admin_norvcorvidaplus_plugin_installer");
}

TEST_F(UniqueProcessLockTest, FirstInstanceOwnsTheMutexAtOnceAndKeepsItOpen) {
  ASSERT_TRUE(acquire_unique_process_lock(unique_process_lock_name(), 1, 3));
  EXPECT_TRUE(log_.contains(info, kStartRecord));
  EXPECT_TRUE(log_.contains(info, status_record(0)));
  EXPECT_EQ(log_.matching("Unique process lock acquisition status").size(), 1u);

  // The mutex stays owned by this thread: another handle of it sees it exist and waits in vain
  // from another thread.
  const win::HANDLE other =
      win::CreateMutexExW(nullptr, unique_process_lock_name().c_str(), 0, win::SYNCHRONIZE);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  win::DWORD waited = 0;
  std::thread([&] { waited = win::WaitForSingleObject(other, 0); }).join();
  EXPECT_EQ(waited, win::WAIT_TIMEOUT);
  win::CloseHandle(other);
}

TEST_F(UniqueProcessLockTest, OwnerInAnotherLogonSessionDoesNotExcludeThisOne) {
  // A "Local\" name lives in the caller's session: an instance in session 0 has its own mutex.
  lock_holder holder(holder_folder(), name(), -1, "0");
  EXPECT_TRUE(acquire_unique_process_lock(unique_process_lock_name(), 1, 3));
  EXPECT_TRUE(log_.contains(info, status_record(0)));
}

TEST_F(UniqueProcessLockTest, OwnerKilledWhileHoldingItLeavesItAbandonedToTheNextInstance) {
  lock_holder holder(holder_folder(), name());
  // A handle open before the owner dies keeps the mutex alive, as a waiting second instance's
  // does; otherwise the mutex would end with its last handle and be made anew.
  const win::HANDLE waiting =
      win::CreateMutexExW(nullptr, unique_process_lock_name().c_str(), 0, win::SYNCHRONIZE);
  ASSERT_NE(waiting, nullptr);
  holder.kill();
  EXPECT_TRUE(acquire_unique_process_lock(unique_process_lock_name(), 1, 3));
  EXPECT_TRUE(log_.contains(info, status_record(0)));
  win::CloseHandle(waiting);
}

TEST_F(UniqueProcessLockTest, OwnerReleasingDuringTheThirdWaitHandsItOver) {
  // Two waits of 1 s time out first; the third gets it.
  lock_holder holder(holder_folder(), name(), 2500);
  EXPECT_TRUE(acquire_unique_process_lock(unique_process_lock_name(), 1, 3));
  // The holder notes the release just after it: wait for the note, bounded.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return holder.released(); }));
  EXPECT_TRUE(log_.contains(info, status_record(0)));
}

TEST_F(UniqueProcessLockTest, OwnerNeverReleasingTimesOutOnOneHandleKeptAcrossAttempts) {
  lock_holder holder(holder_folder(), name());
  // Handle values grow by 4 and are never reused: two probes around the call show how many
  // handles it opened.
  const win::HANDLE before = win::CreateMutexA(nullptr, win::FALSE, nullptr);
  EXPECT_FALSE(acquire_unique_process_lock(unique_process_lock_name(), 1, 3));
  const win::HANDLE after = win::CreateMutexA(nullptr, win::FALSE, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(after) - reinterpret_cast<std::uintptr_t>(before), 8u);
  win::CloseHandle(before);
  win::CloseHandle(after);

  EXPECT_TRUE(log_.contains(info, kStartRecord));
  EXPECT_TRUE(log_.contains(info, status_record(0x5B4)));
  EXPECT_EQ(log_.matching("Unique process lock acquisition status").size(), 1u);
}

TEST_F(UniqueProcessLockTest, MutexThatCannotBeOpenedFailsWithItsError) {
  // An event of the same name makes every open of the mutex fail (ERROR_INVALID_HANDLE); each
  // attempt then sleeps its timeout (0 s here).
  const win::HANDLE event =
      win::CreateEventW(nullptr, win::TRUE, win::FALSE, unique_process_lock_name().c_str());
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(acquire_unique_process_lock(unique_process_lock_name(), 0, 2));
  EXPECT_TRUE(log_.contains(info, status_record(win::ERROR_INVALID_HANDLE)));
  win::CloseHandle(event);
}

TEST_F(UniqueProcessLockTest, NoAttemptAtAllOwnsNothing) {
  EXPECT_FALSE(acquire_unique_process_lock(unique_process_lock_name(), 1, 0));
  EXPECT_TRUE(log_.contains(info, status_record(0x5B4)));
}

}  // namespace
}  // namespace plugin_installer_app_testing
