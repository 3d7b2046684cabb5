// The job that runs one install's deferred launches on a real dispatch queue: order, the answer
// after the launches, a launch that throws, and a queue torn down with the job still waiting.

#include "updates/deferred_launches_job.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrent/dp_queue.h"
#include "testing/log_capture.h"

namespace norv::updates {
namespace {

// What the launches, the step after them and the answer did, in order, from any thread.
class launch_record {
 public:
  void add(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class DeferredLaunchesJob : public ::testing::Test {
 protected:
  // A launch that notes its name, the flag it got and whether it ran on the queue's worker.
  std::function<void(bool)> launch(const std::string& name) {
    return [this, name](bool cancelled) {
      record_.add(name + (cancelled ? " cancelled" : "") +
                  (std::this_thread::get_id() == caller_ ? " on the caller" : ""));
    };
  }
  deferred_launches_job job(norv::installer::deferred_launch_list launches) {
    return deferred_launches_job(
        counter_.acquire(), std::move(launches), "on_depot_reinstall",
        "status updates_endpoint_impl::on_depot_reinstall : reinstall cancelled.",
        [this] { record_.add("after the launches"); }, [this] { record_.add("answer"); });
  }
  static norv::installer::deferred_launch_list list(std::vector<std::function<void(bool)>> launches) {
    return std::make_shared<std::vector<std::function<void(bool)>>>(std::move(launches));
  }

  const std::thread::id caller_ = std::this_thread::get_id();
  norv::util::reference_counter counter_;
  launch_record record_;
  testing_support::LogCapture log_;
};

TEST_F(DeferredLaunchesJob, LaunchesRunInOrderOnTheQueueAndTheAnswerComesLast) {
  {
    auto queue = std::make_shared<norv::concurrent::DpQueue>("updater-sync-launchables", 1, 100000);
    ASSERT_TRUE(queue->async(job(list({launch("first msiexec"), launch("second msiexec")}))));
    queue->flushAll();
  }
  EXPECT_EQ(record_.entries(),
            (std::vector<std::string>{"first msiexec", "second msiexec", "after the launches", "answer"}));
  counter_.wait_for_zero();  // the job let go of its hold on the pending work
  EXPECT_TRUE(log_.matching("cancelled").empty());
}

TEST_F(DeferredLaunchesJob, AThrowingLaunchIsLoggedAndTheNextOneStillRuns) {
  auto throwing = [](bool) { throw std::runtime_error("msiexec exited with 1603"); };
  auto throwing_other = [](bool) { throw 42; };
  {
    auto queue = std::make_shared<norv::concurrent::DpQueue>("updater-sync-launchables", 1, 100000);
    ASSERT_TRUE(
        queue->async(job(list({throwing, launch("second msiexec"), throwing_other, launch("last")}))));
    queue->flushAll();
  }
  EXPECT_EQ(record_.entries(),
            (std::vector<std::string>{"second msiexec", "last", "after the launches", "answer"}));
  EXPECT_TRUE(
      log_.contains(spdlog::level::err,
                    "updates_endpoint_impl::on_depot_reinstall : a deferred launch failed: msiexec exited "
                    "with 1603\n"));
  EXPECT_TRUE(
      log_.contains(spdlog::level::err,
                    "updates_endpoint_impl::on_depot_reinstall : a deferred launch failed with an unknown "
                    "error\n"));
}

TEST_F(DeferredLaunchesJob, AQueueTornDownWithTheJobWaitingAnswersFirstAndStillCallsEveryLaunch) {
  {
    auto queue = std::make_shared<norv::concurrent::DpQueue>("updater-sync-launchables", 1, 100000);
    // Held back for an hour: only the queue's end runs it, with the cancelled flag.
    ASSERT_FALSE(
        queue->asyncAfter(3600000, job(list({launch("first msiexec"), launch("second msiexec")}))).empty());
  }
  EXPECT_EQ(record_.entries(),
            (std::vector<std::string>{"answer", "first msiexec cancelled on the caller",
                                      "second msiexec cancelled on the caller", "after the launches"}));
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "status updates_endpoint_impl::on_depot_reinstall : reinstall cancelled."));
  counter_.wait_for_zero();
}

}  // namespace
}  // namespace norv::updates
