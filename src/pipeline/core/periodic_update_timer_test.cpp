/*
 * Drives the timer against a file storage and checks both what it holds in memory and what reached
 * the file. The tests of due times call on_timer_expiry or is_update_check_due directly under a
 * virtual clock, so time moves only by advance and no thread is needed. Two tests run the thread,
 * and only the last waits for a real tick.
 */
#include "pipeline/core/periodic_update_timer.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/storage/storage_test_support.h"
#include "standins/clock.h"
#include "testing/waits.h"

namespace norv::pipeline {
namespace {

using testing_support::LogCapture;

class PeriodicUpdateTimerTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    storage_ = make_storage();
  }
  // store and stored go straight to the storage, past the timer, so a test can prepare the file
  // before set_storage and see what the timer saved.
  void store(const updates::PeriodicCheck& settings) { storage_->set_periodic_check_configuration(settings); }
  updates::PeriodicCheck stored() const { return storage_->get_periodic_check_configuration(); }
  // Leaves next_check_due_date empty, so set_storage does not rewrite the file on load.
  static updates::PeriodicCheck settings(std::uint32_t interval, const std::string& due) {
    updates::PeriodicCheck check;
    check.set_check_periodically(true);
    check.set_download_automatically(true);
    check.set_interval_in_seconds(interval);
    check.set_next_check_due_timestamp(due);
    return check;
  }

  std::shared_ptr<pipeline_file_storage> storage_;
};

TEST_F(PeriodicUpdateTimerTest, StoredIntervalReplacesTheConfiguredOneOnlyWithTheFlagAndWhenNotZero) {
  struct Case {
    bool use_stored;
    std::uint32_t stored;
    std::uint32_t expected;
  };
  // Only the first row takes the stored 3600: the flag is on and the value is not 0. The others
  // fall back to the 86400 given to the constructor.
  for (const Case& c :
       {Case{true, 3600, 3600}, Case{true, 0, 86400}, Case{false, 3600, 86400}, Case{false, 0, 86400}}) {
    SCOPED_TRACE(std::to_string(c.use_stored) + "/" + std::to_string(c.stored));
    store(settings(c.stored, ""));
    periodic_update_timer timer(86400, c.use_stored);
    timer.set_storage(storage_);
    EXPECT_EQ(timer.configured_interval(), c.expected);
    EXPECT_EQ(timer.get_periodic_check().interval_in_seconds(), c.expected);
  }
}

TEST_F(PeriodicUpdateTimerTest, LoadClearsTheOldDueDateAndRewritesTheFile) {
  auto old = settings(86400, "");
  old.set_next_check_due_date("2020-01-01");
  store(old);
  periodic_update_timer timer(86400, false);
  timer.set_storage(storage_);
  EXPECT_TRUE(timer.get_periodic_check().next_check_due_date().empty());
  EXPECT_TRUE(stored().next_check_due_date().empty());
}

TEST_F(PeriodicUpdateTimerTest, DueTimeIsReadStrictlyAndAnUnreadableOneIsReplacedWithoutACheck) {
  // The clock must be virtual before the table is built, because its rows and the expected now + 5
  // read the time and have to agree.
  const auto clock = standins::clock::use_virtual();
  struct Case {
    std::string due;
    bool due_now;
    bool replaced;
  };
  // " 42" parses despite the leading space and lies far in the past. The twenty nines exceed a
  // 64-bit integer, so they count as unreadable, like "12x" with its trailing letter. The row
  // equal to now is not due.
  for (const Case& c : {Case{" 42", true, false}, Case{"abc", false, true}, Case{"12x", false, true},
                        Case{"99999999999999999999", false, true}, Case{"", false, true},
                        Case{std::to_string(unix_seconds_now()), false, false},
                        Case{std::to_string(unix_seconds_now() + 100), false, false}}) {
    SCOPED_TRACE("due '" + c.due + "'");
    LogCapture log;
    store(settings(5, c.due));
    periodic_update_timer timer(5, true);
    timer.set_storage(storage_);
    EXPECT_EQ(timer.is_update_check_due(), c.due_now);
    const std::string expected_due = c.replaced ? std::to_string(unix_seconds_now() + 5) : c.due;
    EXPECT_EQ(timer.get_periodic_check().next_check_due_timestamp(), expected_due);
    EXPECT_EQ(stored().next_check_due_timestamp(), expected_due);
    const bool parse_error_logged = !log.matching("Failed to parse last check value '" + c.due + "'").empty();
    // An empty due time is replaced silently; only text that fails to parse is logged.
    EXPECT_EQ(parse_error_logged, c.replaced && !c.due.empty());
  }
}

TEST_F(PeriodicUpdateTimerTest, TickRunsTheCallbackOnceWhenDueAndMovesTheDueTimeFirst) {
  const auto clock = standins::clock::use_virtual();
  // Due at now + 86400: the first tick is early, the one after the advance by 86400 lands exactly
  // on the due time, and the one a second later runs the callback.
  store(settings(86400, std::to_string(unix_seconds_now() + 86400)));
  periodic_update_timer timer(86400, false);
  timer.set_storage(storage_);
  int calls = 0;
  std::string due_seen_by_callback;
  timer.set_callback([&] {
    ++calls;
    // The timer's lock is free while the callback runs, and the new due time is already saved.
    due_seen_by_callback = timer.get_periodic_check().next_check_due_timestamp();
  });

  timer.on_timer_expiry();
  EXPECT_EQ(calls, 0);

  standins::clock::advance(std::chrono::seconds(86400));
  timer.on_timer_expiry();
  EXPECT_EQ(calls, 0) << "equal to the due time is not due";

  standins::clock::advance(std::chrono::seconds(1));
  timer.on_timer_expiry();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(due_seen_by_callback, std::to_string(unix_seconds_now() + 86400));
  EXPECT_EQ(stored().next_check_due_timestamp(), due_seen_by_callback);

  // The clock has not moved, but the due time now lies 86400 seconds ahead, so the same check does
  // not run twice.
  timer.on_timer_expiry();
  EXPECT_EQ(calls, 1);
}

TEST_F(PeriodicUpdateTimerTest, ZeroIntervalMakesEveryLaterTickDue) {
  const auto clock = standins::clock::use_virtual();
  periodic_update_timer timer(86400, false);
  timer.set_storage(storage_);
  // Set after set_storage, which would replace an interval of 0 with the configured 86400. Each
  // tick then saves due = now, and the 60-second advance puts it in the past for the next tick, as
  // an equal time would not be due.
  timer.set_periodic_check(settings(0, "1"));
  int calls = 0;
  timer.set_callback([&] { ++calls; });
  for (int tick = 0; tick < 3; ++tick) {
    standins::clock::advance(std::chrono::seconds(60));
    timer.on_timer_expiry();
  }
  EXPECT_EQ(calls, 3);
}

TEST_F(PeriodicUpdateTimerTest, ChecksOffMeansNoThreadAndNeverDue) {
  // The due time "1" is long past, so only the cleared flag keeps the check from being due.
  auto off = settings(86400, "1");
  off.set_check_periodically(false);
  store(off);
  periodic_update_timer timer(86400, false);
  timer.set_storage(storage_);
  timer.start();
  EXPECT_FALSE(timer.is_running());
  EXPECT_FALSE(timer.is_update_check_due());
}

TEST_F(PeriodicUpdateTimerTest, TickIsTheIntervalUpToAMinute) {
  for (const auto& [interval, tick] : {std::pair{30u, 30}, std::pair{86400u, 60}}) {
    LogCapture log;
    periodic_update_timer timer(interval, false);
    timer.start();
    EXPECT_TRUE(timer.is_running());
    EXPECT_TRUE(log.contains(
        spdlog::level::info,
        "_start_timer : Starting a periodic timer that expires every " + std::to_string(tick) + " seconds"));
    timer.stop();
    EXPECT_FALSE(timer.is_running());
    timer.start();
    EXPECT_TRUE(timer.is_running()) << "a stopped timer starts again";
  }
}

TEST_F(PeriodicUpdateTimerTest, ResetAndSettersAreSaved) {
  periodic_update_timer timer(7200, false);
  timer.set_storage(storage_);
  timer.set_periodic_check(settings(0, "12"));
  timer.set_download_automatically(false);
  EXPECT_FALSE(stored().download_automatically());
  EXPECT_EQ(stored().next_check_due_timestamp(), "12");
  timer.reset_to_defaults();
  const auto reset = stored();
  EXPECT_TRUE(reset.check_periodically());
  EXPECT_TRUE(reset.download_automatically());
  // 7200 comes from the constructor's interval, not from the 0 that set_periodic_check stored.
  EXPECT_EQ(reset.interval_in_seconds(), 7200u);
  EXPECT_TRUE(reset.next_check_due_timestamp().empty());
}

TEST_F(PeriodicUpdateTimerTest, RealTickCallsBackOnTheTimerThread) {
  store(settings(1, "1"));
  periodic_update_timer timer(1, false);
  timer.set_storage(storage_);
  std::atomic<int> calls{0};
  timer.set_callback([&] { ++calls; });
  timer.start();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return calls.load() >= 1; }));
  // Must come before the test ends: the callback writes to `calls`, which is declared after the
  // timer and so destroyed before it.
  timer.stop();
}

}  // namespace
}  // namespace norv::pipeline
