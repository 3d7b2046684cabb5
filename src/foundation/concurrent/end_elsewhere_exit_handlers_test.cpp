// However many ends a process hands elsewhere, it keeps one exit handler for them.
//
// A test program of its own: it counts the handlers registered with atexit by defining atexit
// itself, which the C library's definition gives way to when the program is linked. The handlers
// are registered with the C library as its own atexit does.

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "foundation/concurrent/end_elsewhere.h"

namespace {

std::atomic<int> exit_handlers_registered{0};

}  // namespace

// As the C library's atexit, which hands the handler over as it is (ThreadSanitizer, which takes
// the registration over, calls a handler registered without a module with no argument).
extern "C" int atexit(void (*handler)()) noexcept {
  ++exit_handlers_registered;
  return abi::__cxa_atexit(reinterpret_cast<void (*)(void*)>(handler), nullptr, nullptr);
}

namespace norv::concurrent {
namespace {

constexpr int kEnds = 200;

// Hands over kEnds ends, one after the other, and exits saying how many exit handlers were
// registered meanwhile.
[[noreturn]] void HandOverEndsAndCountExitHandlers() {
  const int before = exit_handlers_registered.load();
  std::atomic<int> ended{0};
  for (int i = 0; i < kEnds; ++i) {
    endElsewhere([&ended] { ++ended; });
    waitForEndsElsewhere();
  }
  std::fprintf(stderr, "ends run: %d, exit handlers registered: %d\n", ended.load(),
               exit_handlers_registered.load() - before);
  std::exit(0);
}

TEST(EndElsewhereExitHandlersDeathTest, OneForEveryEndOfTheProcess) {
  // A child of its own (the test run again from its start): no end was handed over there before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(HandOverEndsAndCountExitHandlers(), ::testing::ExitedWithCode(0),
              "ends run: " + std::to_string(kEnds) + ", exit handlers registered: 1\n");
}

}  // namespace
}  // namespace norv::concurrent
