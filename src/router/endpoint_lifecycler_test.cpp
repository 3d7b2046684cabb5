/*
 * Drives the lifecycler with endpoints whose start handler or journal the test controls, and
 * checks states, wait results and log lines. Starts and stops finish asynchronously, so the tests
 * wait through the lifecycler or an event count before they look at the outcome.
 */
#include "router/endpoint_lifecycler.h"

#include <gtest/gtest.h>

#include "foundation/concurrent/background_queue.h"
#include "router/request_impl.h"
#include "router/router_test_support.h"
#include "testing/log_capture.h"

namespace norv::router::testing {
namespace {

using LifecyclerTest = RouterTest;

TEST_F(LifecyclerTest, StartsEveryEndpointAndWaitsForAll) {
  journal record;
  std::vector<std::shared_ptr<test_endpoint>> endpoints;
  for (const char* name : {"a", "b", "c"})
    endpoints.push_back(std::make_shared<test_endpoint>(name, &record));
  // A null originating request will do here, since only call_when_done uses it.
  auto lifecycler = make_endpoint_lifecycler(nullptr);
  testing_support::LogCapture log;
  for (const auto& endpoint : endpoints) lifecycler->start_endpoint(endpoint);
  EXPECT_TRUE(lifecycler->wait_for_endpoints());
  for (const auto& endpoint : endpoints) {
    EXPECT_EQ(endpoint->state_name(), "started");
    EXPECT_EQ(log.matching("started " + endpoint->name() + "\n").size(), 1u);
  }
  // A second start of a started endpoint is skipped, so nothing is pending.
  lifecycler->start_endpoint(endpoints[0]);
  // One millisecond suffices with nothing pending; 0 would mean waiting without a limit.
  EXPECT_TRUE(lifecycler->wait_for_endpoints_with_timeout(1));
}

TEST_F(LifecyclerTest, AnEndpointThatDoesNotAnswerIsStillPendingAtTheDeadline) {
  auto silent = std::make_shared<test_endpoint>("silent");
  std::shared_ptr<request> held;
  testing_support::EventCount taken;
  // Keeping the request and detaching it leaves the start unanswered, so the endpoint stays
  // pending until the test completes the request itself.
  silent->start_handler = [&](const std::shared_ptr<request>& r) {
    held = r;
    taken.Add();
    return r->detach();
  };
  auto lifecycler = make_endpoint_lifecycler(nullptr);
  lifecycler->start_endpoint(silent);
  ASSERT_TRUE(taken.WaitFor(1));
  EXPECT_EQ(held->path(), "start:silent");
  // The 30 ms run out with the endpoint still listed, so the wait returns false and the state is
  // unchanged.
  EXPECT_FALSE(lifecycler->wait_for_endpoints_with_timeout(30));
  EXPECT_EQ(silent->state_name(), "starting");

  // A failed life-cycle request still moves the endpoint on.
  held->complete_with_error(Result::FAULTED, "could not start");
  EXPECT_TRUE(lifecycler->wait_for_endpoints_with_timeout(20000));
  EXPECT_EQ(silent->state_name(), "started");
}

TEST_F(LifecyclerTest, WaitingWithoutTimeOutLogsThePendingEndpoints) {
  auto endpoint = std::make_shared<test_endpoint>("ep");
  auto lifecycler = make_endpoint_lifecycler(nullptr);
  {
    testing_support::LogCapture log;
    lifecycler->stop_endpoint(endpoint);  // never started: nothing is queued
    EXPECT_TRUE(lifecycler->wait_for_endpoints_with_timeout(0));
    const auto records = log.records();
    // With the list empty the waiting loop is not entered, which leaves its final message as the
    // sole record; the refused stop logs nothing either.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "done waiting...\n");
  }
  testing_support::LogCapture log;
  lifecycler->start_endpoint(endpoint);
  EXPECT_TRUE(lifecycler->wait_for_endpoints_with_timeout(0));
  EXPECT_EQ(endpoint->state_name(), "started");
  EXPECT_EQ(log.matching("done waiting...").size(), 1u);
}

// The journal shows the order within each half: the hook of the first signal, the request handler,
// then the hook of the completion signal.
TEST_F(LifecyclerTest, StopsStartedEndpoints) {
  journal record;
  auto endpoint = std::make_shared<test_endpoint>("ep", &record);
  auto lifecycler = make_endpoint_lifecycler(nullptr);
  lifecycler->start_endpoint(endpoint);
  ASSERT_TRUE(lifecycler->wait_for_endpoints());
  lifecycler->stop_endpoint(endpoint);
  ASSERT_TRUE(lifecycler->wait_for_endpoints());
  EXPECT_EQ(endpoint->state_name(), "stopped");
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"ep:on_will_start", "ep:on_start", "ep:on_started",
                                                        "ep:on_will_stop", "ep:on_stop", "ep:on_stopped"}));
}

TEST_F(LifecyclerTest, CallWhenDoneDetachesTheOriginatingRequestAndCallsBackAfterTheWait) {
  // call_when_done waits on the background queue, so that queue is started first and shut down at
  // the end.
  norv::concurrent::dpStartup();
  auto originating = request_impl::make_request("/originating", request_handler(), response_callback());
  auto lifecycler = make_endpoint_lifecycler(originating);
  auto endpoint = std::make_shared<test_endpoint>("ep");
  lifecycler->start_endpoint(endpoint);
  testing_support::EventCount called;
  std::string state_when_called;
  EXPECT_EQ(lifecycler->call_when_done([&] {
    state_when_called = endpoint->state_name();
    called.Add();
  }),
            request::status::detached);
  ASSERT_TRUE(called.WaitFor(1));
  EXPECT_EQ(state_when_called, "started");
  // The detached request is still open after the callback has run, so completing it falls to the
  // test.
  EXPECT_FALSE(originating->is_completed());
  originating->complete();
  norv::concurrent::dpShutdown(true);
}

}  // namespace
}  // namespace norv::router::testing
