// NamedMutex: its names, taking turns with another process and another thread, a holder that
// dies, and the shrinking waits after time-outs.

#include "platform/kernel_objects/named_mutex.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logging/xlog/log_buffer.h"
#include "logging/xlog/settings.h"
#include "logging/xlog/xlog.h"
#include "standins/spawn.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"
#include "win/registry.h"
#include "win/waits.h"

namespace norv::util {
namespace {

using Result = NamedMutex::LockResult;
using std::chrono::milliseconds;

class NamedMutexTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    // xlog shows every message on standard output, read afresh from this root's registry.
    for (const auto& [name, value] : {std::pair{L"loggingoutput", 1u}, {L"logginglevel", 4u}}) {
      const win::DWORD data = value;
      win::RegSetKeyValueW(win::HKEY_CURRENT_USER, xlog::settings_key().c_str(), name, win::REG_DWORD, &data,
                           sizeof data);
    }
    const std::wstring tags = L"+Untagged";
    win::RegSetKeyValueW(win::HKEY_CURRENT_USER, xlog::settings_key().c_str(), L"LogTags", win::REG_SZ,
                         tags.c_str(), static_cast<win::DWORD>((tags.size() + 1) * 2));
    xlog::LogBuffer::shutdown();
    xlog::testing::reset();
  }
  void TearDown() override { xlog::testing::reset(); }

  template <typename Calls>
  static std::string stdout_of(Calls calls) {
    ::testing::internal::CaptureStdout();
    calls();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  // A helper process that holds the mutex named `final_name` until the release file appears.
  void start_holder(win::PROCESS_INFORMATION& info, const std::string& final_name) {
    ASSERT_TRUE(standins::spawn(OBJECT_HELPER, {"hold-mutex", final_name, ready_.string(), release_.string()}, {},
                                &info));
    ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(ready_); }));
  }
  static void end(win::PROCESS_INFORMATION& info) {
    win::TerminateProcess(info.hProcess, 1);
    win::WaitForSingleObject(info.hProcess, 20000);
    win::CloseHandle(info.hThread);
    win::CloseHandle(info.hProcess);
  }

  const std::filesystem::path ready_ = root_ / "ready";
  const std::filesystem::path release_ = root_ / "release";
};

TEST_F(NamedMutexTest, NamesGainThePrefixAndForwardSlashesOnly) {
  const std::pair<std::string, std::string> names[] = {
      {"a\\b\\c", "norv.hpp:a/b/c"},
      {"plain", "norv.hpp:plain"},
      {"Global\\x", "norv.hpp:Global/x"},  // no namespace: plain text in the session's namespace
  };
  for (const auto& [given, expected] : names) EXPECT_EQ(NamedMutex::sanitized_name(given), expected);

  const std::string shown = stdout_of([] { NamedMutex mutex("a\\b\\c", 0, false); });
  EXPECT_NE(shown.find("Mutex name: a\\b\\c"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Sanitized mutex name: norv.hpp:a/b/c"), std::string::npos) << shown;
  EXPECT_NE(shown.find("closed handle 0x"), std::string::npos) << shown;
  // "Global\x" did not reach the global namespace.
  NamedMutex global("Global\\x", 0, false);
  EXPECT_TRUE(std::filesystem::exists(root_ / ".system/objects/session-1/norv.hpp%3AGlobal%2Fx.mutex"));
}

TEST_F(NamedMutexTest, AnEmptyNameMakesNoMutexAndNeverWaits) {
  const auto started = std::chrono::steady_clock::now();
  std::string shown = stdout_of([] {
    NamedMutex mutex("", 5, true);
    EXPECT_EQ(mutex.lock(), Result::failed);
    EXPECT_FALSE(mutex.unlock());
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_NE(shown.find("util/src/named_mutex("), std::string::npos) << shown;
  EXPECT_NE(shown.find("ASSERT FAILURE! Expression: m_hMutex != NULL"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Mutex name"), std::string::npos) << shown;
  EXPECT_FALSE(std::filesystem::exists(root_ / ".system/objects/session-1"));
}

TEST_F(NamedMutexTest, LockReturnsOnlyAfterTheOtherProcessUnlocks) {
  win::PROCESS_INFORMATION holder{};
  start_holder(holder, "norv.hpp:devices/lock");
  NamedMutex mutex("devices\\lock", 0, false);
  std::atomic<bool> returned = false;
  std::thread taker([&] {
    EXPECT_EQ(mutex.lock(), Result::held);
    returned = true;
    EXPECT_TRUE(mutex.unlock());
  });
  EXPECT_FALSE(testing_support::WaitUntil([&] { return returned.load(); }, milliseconds(200)));
  std::ofstream(release_.string()) << "go";
  EXPECT_TRUE(testing_support::WaitUntil([&] { return returned.load(); }));
  taker.join();
  win::DWORD code = 0;
  EXPECT_EQ(win::WaitForSingleObject(holder.hProcess, 20000), win::WAIT_OBJECT_0);
  EXPECT_TRUE(win::GetExitCodeProcess(holder.hProcess, &code));
  EXPECT_EQ(code, 0u);  // its release succeeded: it still held the mutex until then
  end(holder);
}

TEST_F(NamedMutexTest, AHolderKilledWithSigkillLeavesTheMutexToTheWaiter) {
  win::PROCESS_INFORMATION holder{};
  start_holder(holder, "norv.hpp:killed");
  NamedMutex mutex("killed", 0, false);
  end(holder);  // SIGKILL: no release
  EXPECT_EQ(mutex.lock(), Result::held);
  EXPECT_TRUE(mutex.unlock());  // only a holder's release succeeds
}

TEST_F(NamedMutexTest, TwoThreadsTakeTurnsAndLockOnCreateReleasesOnDestruction) {
  std::latch held(1);
  std::latch probed(1);
  std::thread first([&] {
    NamedMutex mutex("turns", 0, true);  // held until the object goes
    held.count_down();
    probed.wait();
  });
  held.wait();
  NamedMutex second("turns", 1, false);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(second.lock(), Result::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(1000));
  probed.count_down();
  first.join();
  EXPECT_EQ(second.lock(), Result::held);
  EXPECT_TRUE(second.unlock());
  // Unlock from a thread that does not hold it fails.
  EXPECT_FALSE(second.unlock());
}

TEST_F(NamedMutexTest, WaitsHalveAfterEachTimeOutAndRecoverAfterASuccess) {
  std::latch held(1);
  std::latch done(1);
  std::thread holder([&] {
    NamedMutex mutex("halving", 0, true);
    held.count_down();
    done.wait();
  });
  held.wait();

  NamedMutex mutex("halving", 1, false);
  const std::uint32_t expected[] = {1000, 500, 250, 125, 62, 31, 15, 7, 3, 1, 0, 0};
  const auto first_attempt = std::chrono::steady_clock::now();
  for (const std::uint32_t wait : expected) {
    SCOPED_TRACE(wait);
    ASSERT_EQ(mutex.next_wait_ms(), wait);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(mutex.lock(), Result::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(wait));
  }
  // The waits add up to 1994 ms; had they not halved, twelve attempts would take 12 s. The
  // margin is for a loaded machine, where one wait may overrun by a good part of a second.
  EXPECT_LT(std::chrono::steady_clock::now() - first_attempt, milliseconds(1994 + 3000));
  done.count_down();
  holder.join();
  EXPECT_EQ(mutex.lock(), Result::held);
  EXPECT_EQ(mutex.next_wait_ms(), 1000u);
  EXPECT_TRUE(mutex.unlock());
}

}  // namespace
}  // namespace norv::util
