#include "logging/countdown_timer.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace norv::logging {
namespace {

// The owner holds its lock while it restarts or stops the countdown, and the countdown's callback
// takes that lock too. Neither call may wait for a callback that has begun.
TEST(CountdownTimer, RestartAndStopUnderTheOwnersLockDoNotWaitForAFiredCallback) {
  for (const bool restart : {true, false}) {
    std::mutex owner_lock;
    std::promise<void> callback_began;
    int ended = 0;
    {
      CountdownTimer countdown(
          [&] {
            callback_began.set_value();
            std::lock_guard guard(owner_lock);
            ++ended;
          },
          "test countdown");
      {
        std::unique_lock guard(owner_lock);
        countdown.Start(0);
        callback_began.get_future().wait();  // the callback now waits for our lock
        if (restart) {
          countdown.Restart(60);
        } else {
          countdown.Stop();
        }
        EXPECT_EQ(countdown.ElapsedSeconds(), 0u);  // nothing runs: the fired countdown is not replaced
      }
      // Leaving the scope destroys the countdown, which waits for the callback to finish.
    }
    EXPECT_EQ(ended, 1) << (restart ? "restart" : "stop");
  }
}

TEST(CountdownTimer, StoppedBeforeItFiresItsCallbackNeverRuns) {
  int ended = 0;
  {
    CountdownTimer countdown([&] { ++ended; }, "test countdown");
    countdown.Start(60);
    countdown.Restart(60);
    countdown.Stop();
  }
  EXPECT_EQ(ended, 0);
}

}  // namespace
}  // namespace norv::logging
