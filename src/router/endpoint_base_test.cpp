/*
 * Runs test endpoints against the router fixture and checks route registration, subscriber
 * dispatch, the life cycle, heart beats, destruction and idle waiting. Where messages pass through
 * the router, endpoints are added first, start() follows, and the test waits for results that
 * handlers record on other threads. The life-cycle and heart-beat tests call the endpoint
 * directly, so their journals are complete when the call returns.
 */
#include "router/endpoint_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "router/endpoint_lifecycler.h"
#include "router/message_queue_impl.h"
#include "router/router_test_support.h"
#include "testing/log_capture.h"

namespace norv::router::testing {
namespace {

class EndpointTest : public RouterTest {
 protected:
  std::shared_ptr<test_endpoint> add_listener(journal& announced) {
    return add_endpoint("listener", [&announced](test_endpoint& ep) {
      ep.register_subscription("/subscribe/event", [&announced](const std::shared_ptr<request>& r) {
        Message inner;
        r->unpack_payload_or_throw(inner);
        announced.add(norv::protocol::Message_Verb_Name(inner.verb()) + " " + inner.path() + " " +
                      inner.origin());
        return r->complete();
      });
    });
  }
};

TEST_F(EndpointTest, ASecondHandlerOnOneRouteJoinsTheFirstWithoutANewRegistration) {
  journal announced;
  journal calls;
  std::string first_id;
  std::string second_id;
  add_listener(announced);
  testing_support::LogCapture log;
  add_endpoint("ep", [&](test_endpoint& ep) {
    ep.register_route(Message::GET, "/twice", completing(&calls, "first"), nullptr, &first_id);
    ep.register_route(Message::GET, "/twice", completing(&calls, "second"), nullptr, &second_id);
  });
  start();
  // Only the first handler of the GET route is called: two requests give "first" twice, while the
  // second handler has its own id but answers neither.
  for (int i = 0; i < 2; ++i) {
    Message get = make_message(Message::GET, "/twice");
    EXPECT_TRUE(post_message(get, nullptr)->get()->is_success());
  }
  EXPECT_EQ(calls.entries(), (std::vector<std::string>{"first", "first"}));
  EXPECT_EQ(first_id.size(), 32u);
  EXPECT_EQ(first_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first_id, second_id);
  // Joining an existing route logs no second registration, so two register_route calls leave one
  // line.
  EXPECT_EQ(log.matching("Successfully registered for subscription path : /twice").size(), 1u);
  // Announcements arrive asynchronously, so the test polls until the three expected ones are
  // there: the listener's own route, /twice and /routes.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return announced.entries().size() >= 3; }));
  // One announcement per route, with the verb SUBSCRIBE whatever the route's verb. Announcements
  // of different endpoints may reach a subscriber in either order: the broadcast completes its
  // request before its subscriber tasks have run, so the next one can be dispatched alongside.
  auto entries = announced.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{"SUBSCRIBE /routes internal", "SUBSCRIBE /subscribe/event internal",
                                      "SUBSCRIBE /twice internal"}));
}

TEST_F(EndpointTest, SubscribersRunConcurrentlyEachWithItsOwnRequest) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::vector<std::shared_ptr<request>> seen;
  testing_support::EventCount arrived;
  const auto waiting_subscriber = [&](const std::shared_ptr<request>& r) {
    {
      std::unique_lock lock(mutex);
      seen.push_back(r);
    }
    // Counted after the request is stored, so two arrivals mean that `seen` already holds both.
    arrived.Add();
    std::unique_lock lock(mutex);
    // `release` is set only after both arrivals, so handlers run one after the other would leave
    // the first waiting here and the second uncounted. The time limit keeps a failed test from
    // hanging.
    released.wait_for(lock, testing_support::kGenerousWait, [&] { return release; });
    return request::status::completed;  // leaves its request open: the task completes it
  };
  add_endpoint("ep", [&](test_endpoint& ep) {
    ep.register_subscription("/event", waiting_subscriber);
    ep.register_subscription("/event", waiting_subscriber);
    ep.register_subscription("/failing", [](const std::shared_ptr<request>&) -> request::status {
      throw std::runtime_error("boom");
    });
  });
  start();
  completions sent;
  send_broadcast("/event", nullptr, sent.callback());
  // Both handlers are running at once, and the broadcast was answered before they finished.
  ASSERT_TRUE(arrived.WaitFor(2));
  ASSERT_TRUE(sent.wait_for(1));
  EXPECT_TRUE(sent.received()[0]->is_success());
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[0], sent.received()[0]);
    release = true;
    released.notify_all();
  }
  for (const auto& own : seen) {
    ASSERT_TRUE(testing_support::WaitUntil([&own] { return own->is_completed(); }));
    EXPECT_TRUE(own->is_success());
  }

  testing_support::LogCapture log;
  send_broadcast("/failing", nullptr, sent.callback());
  ASSERT_TRUE(sent.wait_for(2));
  EXPECT_TRUE(sent.received()[1]->is_success());  // the incoming request is not affected
  // The exception is logged from the subscriber's task, which may run after the broadcast was
  // answered, hence the polling.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&log] { return !log.matching("failed with fffffff8: std::runtime_error, boom").empty(); }));
}

// Signals the parent directly, without a lifecycler, so on_start and on_stop do not show up in the
// journal. Refused signals return false and add no entry. The expected order is child before
// parent for on_will_start, and parent before child for the other three hooks.
TEST_F(EndpointTest, LifeCycleAcceptsOnlyItsTransitionsAndRunsHooksInOrder) {
  journal record;
  auto parent = std::make_shared<test_endpoint>("parent", &record);
  auto child = std::make_shared<test_endpoint>("child", &record);
  parent->add_child(child);
  EXPECT_EQ(parent->state_name(), "init");
  EXPECT_FALSE(parent->signal_stop());
  EXPECT_FALSE(parent->signal_started());
  ASSERT_TRUE(parent->signal_start());
  EXPECT_FALSE(parent->signal_start());
  EXPECT_FALSE(parent->signal_stop());
  ASSERT_TRUE(parent->signal_started());
  ASSERT_TRUE(parent->signal_stop());
  ASSERT_TRUE(parent->signal_stopped());
  ASSERT_TRUE(parent->signal_start());  // again after stopping
  EXPECT_EQ(parent->state_name(), "starting");
  // The queue must be running again after the restart, since the start request is delivered
  // through it.
  EXPECT_TRUE(parent->get_message_queue()->is_started());
  EXPECT_EQ(record.entries(),
            (std::vector<std::string>{"child:on_will_start", "parent:on_will_start", "parent:on_started",
                                      "child:on_started", "parent:on_will_stop", "child:on_will_stop",
                                      "parent:on_stopped", "child:on_stopped", "child:on_will_start",
                                      "parent:on_will_start"}));
}

// Records each heart beat and returns a fixed health value, so a test can tell a child's result
// from its parent's. The journal is borrowed and must outlive the endpoint.
class beating_endpoint : public test_endpoint {
 public:
  beating_endpoint(const std::string& name, journal* record, bool healthy)
      : test_endpoint(name, record), record_(record), healthy_(healthy) {}
  bool on_heart_beat(std::uint32_t value) override {
    record_->add(name() + ":" + std::to_string(value));
    return healthy_;
  }

 private:
  journal* record_;
  bool healthy_;
};

// The first child reports false, yet the second is still visited and the parent returns its own
// true: a child's result is neither combined with the parent's nor a reason to stop.
TEST_F(EndpointTest, HeartBeatReachesChildrenAndReturnsTheEndpointsOwnResult) {
  journal record;
  auto parent = std::make_shared<beating_endpoint>("parent", &record, true);
  parent->add_child(std::make_shared<beating_endpoint>("first", &record, false));
  parent->add_child(std::make_shared<beating_endpoint>("second", &record, true));
  EXPECT_TRUE(parent->heart_beat(7));
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"parent:7", "first:7", "second:7"}));
}

TEST_F(EndpointTest, DestroyingAnEndpointRemovesItsQueueAndRoutes) {
  auto endpoint = std::make_shared<test_endpoint>("temporary");
  endpoint->register_set("/temporary", completing());
  start();
  const std::size_t queues = impl().message_queue_count();
  EXPECT_EQ(posted_code("/temporary"), Result::SUCCESS);
  // This must drop the last reference: the checks below follow without waiting, so the queue and
  // the route have to be gone when reset returns.
  endpoint.reset();
  EXPECT_EQ(impl().message_queue_count(), queues - 1);
  EXPECT_EQ(posted_code("/temporary"), Result::NO_SUCH_PATH);
}

// The first /slow request blocks in its handler while the second stays queued and another thread
// waits for idle. Once the handler is let go, dispatching the second needs the endpoint's lock; a
// waiter holding that lock would keep the queue from draining.
TEST_F(EndpointTest, WaitingForIdleDoesNotBlockTheEndpointsOwnHandlers) {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  testing_support::EventCount taken;
  std::shared_ptr<test_endpoint> endpoint;
  endpoint = add_endpoint("ep", [&](test_endpoint& ep) {
    ep.register_set("/slow", [&](const std::shared_ptr<request>& r) {
      taken.Add();
      std::unique_lock lock(mutex);
      opened.wait_for(lock, testing_support::kGenerousWait, [&] { return open; });
      lock.unlock();
      // A second request of the same route reaches the route look-up, which needs the endpoint's lock.
      return r->complete();
    });
  });
  start();
  post_message("/slow", nullptr);
  auto second = post_message("/slow", nullptr);
  // One arrival is enough: the endpoint serves one request at a time, so the second cannot enter
  // the handler before the first leaves.
  ASSERT_TRUE(taken.WaitFor(1));
  std::thread waiter([&endpoint] { endpoint->wait_until_idle(); });
  {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
  EXPECT_TRUE(second->wait_for(20000));
  // Joined before the scope ends because the thread captures `endpoint` by reference.
  waiter.join();
  EXPECT_TRUE(second->get()->is_success());
}

}  // namespace
}  // namespace norv::router::testing
