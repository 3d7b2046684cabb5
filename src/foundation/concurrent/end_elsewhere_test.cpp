// Ends handed to a thread of their own are joined, by an owner that asks for it or at the
// latest when the process exits.

#include "foundation/concurrent/end_elsewhere.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/waits.h"

namespace norv::concurrent {
namespace {

std::atomic<bool> exit_began{false};
std::atomic<bool> static_destroyed{false};

// A static that the end below uses, as the program's loggers are used by real ends.
struct StaticTheEndUses {
  ~StaticTheEndUses() { static_destroyed = true; }
};

// Made on the thread that calls exit, after anything else of that thread: destroying it is the
// first thing exit does.
struct NotesThatExitBegan {
  ~NotesThatExitBegan() { exit_began = true; }
};

[[noreturn]] void ExitNotingItsStart() {
  thread_local NotesThatExitBegan note;
  static_cast<void>(&note);
  std::exit(0);
}

enum class ExitOn { main_thread, another_thread };

// The end below is still running when the process exits: it waits until the exit has begun, then
// watches for a while whether the static it uses goes away under it, and writes what it saw. Only
// an exit that joins the end before destroying that static lets it write "alive".
//
// On the main thread the static is made after an earlier end was handed over and joined, as a
// logger made late would be: the exit joins the ends before any static goes. On another thread
// the exit joins them before the statics that existed when the first end was handed over go.
[[noreturn]] void ExitWhileAnEndRuns(const std::filesystem::path& marker, ExitOn exit_on) {
  if (exit_on == ExitOn::main_thread) {
    endElsewhere([] {});
    waitForEndsElsewhere();
  }
  static StaticTheEndUses used;
  endElsewhere([marker] {
    if (!testing_support::WaitUntil([] { return exit_began.load(); }, std::chrono::seconds(10))) return;
    const bool destroyed =
        testing_support::WaitUntil([] { return static_destroyed.load(); }, std::chrono::milliseconds(300));
    std::ofstream(marker) << (destroyed ? "destroyed" : "alive");
  });
  if (exit_on == ExitOn::main_thread) ExitNotingItsStart();
  std::thread(ExitNotingItsStart).join();  // the exit ends the process before the join returns
  std::abort();
}

void ExpectTheExitToWaitForAnEndStillRunning(ExitOn exit_on) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the test again from its start: it finds the parent's marker path in the
  // environment it inherited.
  const char* inherited = std::getenv("NORV_END_ELSEWHERE_MARKER");
  const std::filesystem::path marker =
      inherited ? std::filesystem::path(inherited)
                : std::filesystem::temp_directory_path() /
                      ("norv-end-elsewhere-" + std::to_string(::getpid()) + ".marker");
  ::setenv("NORV_END_ELSEWHERE_MARKER", marker.c_str(), 1);
  std::filesystem::remove(marker);
  EXPECT_EXIT(ExitWhileAnEndRuns(marker, exit_on), ::testing::ExitedWithCode(0), "");
  std::string seen;
  std::ifstream(marker) >> seen;
  EXPECT_EQ(seen, "alive") << "the process exit did not wait for the end it handed over";
  std::filesystem::remove(marker);
}

TEST(EndElsewhereDeathTest, TheProcessExitWaitsForEndsStillRunning) {
  ExpectTheExitToWaitForAnEndStillRunning(ExitOn::main_thread);
}

TEST(EndElsewhereDeathTest, AnExitOnAnotherThreadWaitsForEndsStillRunning) {
  ExpectTheExitToWaitForAnEndStillRunning(ExitOn::another_thread);
}

TEST(EndElsewhere, RunsOnAnotherThreadAndIsJoinedOnRequest) {
  std::atomic<int> ended{0};
  std::thread::id end_thread;
  for (int i = 0; i < 8; ++i) {
    endElsewhere([&, i] {
      if (i == 0) end_thread = std::this_thread::get_id();
      // An end may hand over another one; waiting for all includes it.
      endElsewhere([&] { ++ended; });
      ++ended;
    });
  }
  waitForEndsElsewhere();
  EXPECT_EQ(ended.load(), 16);
  EXPECT_NE(end_thread, std::this_thread::get_id());
}

TEST(EndElsewhere, AnEndWaitingForEndsDoesNotWaitForItself) {
  std::atomic<bool> inner_done{false};
  std::atomic<bool> outer_done{false};
  endElsewhere([&] {
    endElsewhere([&] { inner_done = true; });
    waitForEndsElsewhere();
    outer_done = inner_done.load();
  });
  waitForEndsElsewhere();
  EXPECT_TRUE(outer_done.load());
}

}  // namespace
}  // namespace norv::concurrent
