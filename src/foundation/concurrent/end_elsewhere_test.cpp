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
void NoteExitBegan() { exit_began = true; }

// A static that exists before the end is handed over, as the program's loggers do.
struct StaticTheEndUses {
  ~StaticTheEndUses() { static_destroyed = true; }
};

// The end below is still running when main is done: it waits until the process has begun to
// exit, then watches for a while whether the static it uses goes away under it, and writes what
// it saw. Only an exit that joins the end before destroying that static lets it write "alive".
[[noreturn]] void ExitWhileAnEndRuns(const std::filesystem::path& marker) {
  static StaticTheEndUses used;
  endElsewhere([marker] {
    if (!testing_support::WaitUntil([] { return exit_began.load(); }, std::chrono::seconds(10))) return;
    const bool destroyed =
        testing_support::WaitUntil([] { return static_destroyed.load(); }, std::chrono::milliseconds(300));
    std::ofstream(marker) << (destroyed ? "destroyed" : "alive");
  });
  std::atexit(NoteExitBegan);  // registered after the end: runs before the exit joins it
  std::exit(0);
}

TEST(EndElsewhereDeathTest, TheProcessExitWaitsForEndsStillRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it finds the parent's marker path in the
  // environment it inherited.
  const char* inherited = std::getenv("NORV_END_ELSEWHERE_MARKER");
  const std::filesystem::path marker =
      inherited ? std::filesystem::path(inherited)
                : std::filesystem::temp_directory_path() /
                      ("norv-end-elsewhere-" + std::to_string(::getpid()) + ".marker");
  ::setenv("NORV_END_ELSEWHERE_MARKER", marker.c_str(), 1);
  std::filesystem::remove(marker);
  EXPECT_EXIT(ExitWhileAnEndRuns(marker), ::testing::ExitedWithCode(0), "");
  std::string seen;
  std::ifstream(marker) >> seen;
  EXPECT_EQ(seen, "alive") << "the process exit did not wait for the end it handed over";
  std::filesystem::remove(marker);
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
