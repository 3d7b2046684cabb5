// Start-up and shut-down of the whole router, in process, with two endpoints.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "config/feature_flags/feature_keys.h"
#include "config/feature_flags/features.h"
#include "router/diagnostic/heart_beat_listener.h"
#include "router/message_queue_impl.h"
#include "router/operation_tracker.h"
#include "router/router_test_support.h"
#include "testing/log_capture.h"
#include "testing/waits.h"
#include "testing/temp_system_root.h"

namespace norv::router::testing {
namespace {

using RouterLifecycleTest = RouterTest;

// The position of the first record containing `fragment`, or -1.
int position_of(const std::vector<testing_support::LogRecord>& records, const std::string& fragment) {
  const auto found = std::find_if(records.begin(), records.end(), [&fragment](const auto& r) {
    return r.text.find(fragment) != std::string::npos;
  });
  return found == records.end() ? -1 : static_cast<int>(found - records.begin());
}

TEST_F(RouterLifecycleTest, StartsAndStopsEndpointsInOrder) {
  journal record;
  auto first = add_endpoint(
      "first",
      [&record](test_endpoint& ep) { ep.register_set("/first", completing(&record, "handled /first")); },
      &record);
  auto second = add_endpoint(
      "second", [](test_endpoint& ep) { ep.register_set("/second", completing()); }, &record);
  testing_support::LogCapture log;
  // Posted while the router is idle, so it is held back and can succeed only through the replay in
  // start-up.
  auto early = post_message("/first", nullptr);

  start();
  EXPECT_TRUE(early->get()->is_success());
  EXPECT_EQ(first->state_name(), "started");
  EXPECT_EQ(second->state_name(), "started");
  EXPECT_EQ(impl().current_state(), router_impl::life_state::active);
  const auto records = log.records();
  const int started = position_of(records, "all endpoints have now started...");
  const int delayed = position_of(records, "Sending delayed message to >/first<");
  ASSERT_GE(started, 0);
  // The replay must come after the endpoints have started, or a handler could run before its
  // endpoint is ready.
  EXPECT_GT(delayed, started);
  EXPECT_LT(position_of(records, "calling register_routes() for first"),
            position_of(records, "calling register_routes() for second"));
  // "router" comes last although the test never adds it: perform_startup registers it behind the
  // endpoints already there.
  EXPECT_LT(position_of(records, "calling register_routes() for second"),
            position_of(records, "calling register_routes() for router"));
  EXPECT_LT(position_of(records, "starting second"), position_of(records, "starting router"));

  facade().perform_shutdown();
  EXPECT_EQ(first->state_name(), "stopped");
  EXPECT_EQ(second->state_name(), "stopped");
  EXPECT_EQ(impl().endpoint_count(), 0u);
  EXPECT_EQ(impl().message_queue_count(), 0u);
  EXPECT_TRUE(log.matching("WARNING: Some endpoints did not transition").empty());
  // Three endpoints, the two added here and the router's own, released in the reverse of their
  // registration.
  const auto removed = log.matching("Removing endpoint: ");
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(removed[0].text, "Removing endpoint: router\n");
  EXPECT_EQ(removed[1].text, "Removing endpoint: second\n");
  EXPECT_EQ(removed[2].text, "Removing endpoint: first\n");

  const auto entries = record.entries();
  // An entry that is missing gets the size as its index, which is larger than any real one, so a
  // missing left-hand entry fails the comparisons below.
  const auto index = [&entries](const std::string& e) {
    return std::find(entries.begin(), entries.end(), e) - entries.begin();
  };
  EXPECT_LT(index("first:register_routes"), index("second:register_routes"));
  // The last route registration comes before the first start: start-up finishes one pass over all
  // endpoints before it begins the next.
  EXPECT_LT(index("second:register_routes"), index("first:on_will_start"));
  EXPECT_LT(index("first:on_will_start"), index("second:on_will_start"));
  EXPECT_LT(index("first:on_started"), index("handled /first"));
  EXPECT_LT(index("first:on_will_stop"), index("second:on_will_stop"));
  // Likewise every stop has ended before the first routes are taken away.
  EXPECT_LT(index("second:on_stopped"), index("first:unregister_routes"));
  EXPECT_LT(index("first:unregister_routes"), index("second:unregister_routes"));

  // The router still exists but is "down", so dispatch answers at once and the path is never
  // looked up.
  auto late = post_message("/first", nullptr)->get();
  EXPECT_EQ(late->result_code(), Result::CANCELLED);
  EXPECT_EQ(late->result_what(), "system is shutting down.");
}

TEST_F(RouterLifecycleTest, ABroadcastReachesEverySubscriberOnceBeforeAndAfterStartUp) {
  // Three subscribers of one path. Before start-up a broadcast is posted and one is sent with a
  // callback; both are held back and replayed by start-up. After start-up the same again.
  journal record;
  std::vector<std::shared_ptr<test_endpoint>> subscribers;
  for (const std::string name : {"s1", "s2", "s3"}) {
    // The name is captured by value, since the handler outlives this turn of the loop.
    subscribers.push_back(add_endpoint(name, [&record, name](test_endpoint& ep) {
      ep.register_subscription("/event", completing(&record, name));
    }));
  }
  // Each call makes two broadcasts, one answered through a future and one through a callback. Held
  // back, they take different ways: the post goes through send_request, which copies the request
  // for further recipients, and the send goes through route, which shares one message between
  // them.
  const auto broadcast = [](completions& sent) {
    Message posted = make_message(Message::BROADCAST, "/event");
    auto future = post_message(posted, nullptr);
    send_broadcast("/event", nullptr, sent.callback());
    return future;
  };
  completions sent_early;
  completions sent_late;
  auto early = broadcast(sent_early);
  start();
  auto late = broadcast(sent_late);

  for (const auto& future : {early, late}) {
    ASSERT_TRUE(future->wait_for(20000));
    EXPECT_TRUE(future->get()->is_success());
  }
  ASSERT_TRUE(sent_early.wait_for(3));  // once per recipient
  ASSERT_TRUE(sent_late.wait_for(3));
  // Two calls with two broadcasts each make four, and three subscribers make 12 entries. The wait
  // accepts more than 12, so that a duplicate delivery shows up in the exact counts below and not
  // as a timeout.
  ASSERT_TRUE(testing_support::WaitUntil([&record] { return record.entries().size() >= 12; }));
  for (const auto& subscriber : subscribers) {
    // Each queue is free again: no request stays its current one.
    const auto queue = std::static_pointer_cast<message_queue_impl>(subscriber->get_message_queue());
    // Waiting for the idle queue before counting lets a surplus delivery that is still running
    // reach the journal first.
    EXPECT_TRUE(queue->wait_until_idle_for(std::chrono::seconds(20))) << subscriber->name();
    const auto entries = record.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), subscriber->name()), 4) << subscriber->name();
  }
  EXPECT_EQ(record.entries().size(), 12u);
  EXPECT_EQ(sent_early.count(), 3);
  EXPECT_EQ(sent_late.count(), 3);
}

// The endpoint keeps its stop request open past the limit. Shut-down must warn, go on, and still
// end with empty lists once the request is answered.
TEST_F(RouterLifecycleTest, ShutDownGoesOnWhenAnEndpointDoesNotStopInTime) {
  auto stubborn = add_endpoint("stubborn", {});
  std::shared_ptr<request> held;
  testing_support::EventCount taken;
  // The request is stored before the count goes up, so the answering thread finds it set once its
  // wait returns. Detaching leaves the request open after the handler has returned.
  stubborn->stop_handler = [&](const std::shared_ptr<request>& r) {
    held = r;
    taken.Add();
    return r->detach();
  };
  start();
  // Set after start-up, so only the stop limit of 50 ms matters here; it runs out while the
  // request is held.
  impl().set_lifecycle_limits({std::chrono::milliseconds(20000), std::chrono::milliseconds(50)});
  testing_support::LogCapture log;
  // The held stop request keeps the endpoint's queue busy; it is answered once the warning is out.
  std::thread answer([&] {
    // The answer has to come from another thread, because shut-down blocks this one until the
    // endpoint's queue is idle, and the queue stays busy until the request completes.
    if (taken.WaitFor(1) && testing_support::WaitUntil([&log] {
          return !log.matching("Some endpoints did not transition").empty();
        })) {
      held->complete();
    }
  });
  facade().perform_shutdown();
  answer.join();
  EXPECT_EQ(log.matching("WARNING: Some endpoints did not transition to STOPPED in due time!").size(), 1u);
  EXPECT_EQ(impl().endpoint_count(), 0u);
  EXPECT_EQ(impl().message_queue_count(), 0u);
}

// Three rounds: flag off with a listener, flag on with a listener, and flag on without one. Each
// round uses a router of its own.
TEST_F(RouterLifecycleTest, HeartBeatListenerGetsTheEndpointsOnlyWithTheFlagOn) {
  auto& flags = norv::util::feature_flags::features::create_if_absent();
  auto& listener = norv::diagnostic::heart_beat_listener::create();
  add_endpoint("ep", {});
  {
    start();
    EXPECT_FALSE(listener.impl().is_active());  // flag off: not called
    facade().perform_shutdown();
  }
  router::destroy();
  router::create("plugin_installer");
  // Set before start-up, which reads the flag when it decides whether to hand over its endpoints.
  flags.set(norv::util::feature_flags::keys::endpoint_heart_beat_enabled, true);
  add_endpoint("ep", {});
  start();
  EXPECT_TRUE(listener.impl().is_active());
  const auto entries = listener.impl().endpoints();
  // The endpoint added here and the router's own, in order of registration.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "ep");
  EXPECT_EQ(entries[1].name, "router");
  EXPECT_FALSE(entries[0].flag);
  ASSERT_TRUE(entries[0].source.lock());
  EXPECT_TRUE(entries[0].source.lock()->heart_beat(1));
  // The flag is still on, so shut-down clears the callback, which also makes the listener
  // inactive.
  facade().perform_shutdown();
  EXPECT_FALSE(listener.impl().is_active());
  EXPECT_TRUE(listener.impl().endpoints().empty());
  // The worker that served the endpoint's stop lets its last reference go just after the
  // stop completes, so the endpoint is gone a moment after the shutdown returns.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return entries[0].source.expired(); }));

  // Without a listener the router only logs.
  norv::diagnostic::heart_beat_listener::destroy();
  router::destroy();
  router::create("plugin_installer");
  testing_support::LogCapture log;
  start();
  facade().perform_shutdown();
  // One start and one shut-down with the flag on make one set and one clear, and each is logged
  // once.
  EXPECT_EQ(
      log.matching("clear_heart_beat_endpoints_list_callback: heart beat listener is not created").size(),
      1u);
  EXPECT_EQ(log.matching("set_heart_beat_endpoints_callback: heart beat listener is not created").size(), 1u);
  // Destroyed at the end because the flag lives in a process-wide instance and would stay on for
  // later tests.
  norv::util::feature_flags::features::destroy();
}

TEST(HeartBeatListener, RefusesEmptyCallbacksAndClearsAsAsked) {
  norv::diagnostic::heart_beat_listener_impl listener;
  testing_support::LogCapture log;
  // Returns one default entry, so the size below shows whether this callback is still the one in
  // use.
  listener.set_endpoints_callback([] { return std::vector<norv::diagnostic::heart_beat_source_entry>(1); });
  // An empty callback is refused with a log record and leaves the earlier one in place: the
  // listener is still active and still reports one endpoint.
  listener.set_endpoints_callback(nullptr);
  EXPECT_EQ(log.matching("An invalid endpoints callback has been provided").size(), 1u);
  EXPECT_TRUE(listener.is_active());
  EXPECT_EQ(listener.endpoints().size(), 1u);
  // With false only the callback goes and the listener stays active with no endpoints; with true
  // it becomes inactive as well.
  listener.clear_endpoints_callback(false);
  EXPECT_TRUE(listener.is_active());
  EXPECT_TRUE(listener.endpoints().empty());
  listener.clear_endpoints_callback(true);
  EXPECT_FALSE(listener.is_active());
}

TEST(HeartBeatListener, NamesTheComponentExecutablesInTheProductFolder) {
  testing_support::TempSystemRoot root;
  using norv::diagnostic::component;
  // Only the folder and file name are compared, which leaves the start of each path open. A
  // component without an entry makes at() throw and so fails the test.
  const auto& executables = norv::diagnostic::component_executables();
  const std::string folder = "/NorvCorvidaPlus/";
  EXPECT_NE(executables.at(component::agent).find(folder + "norvcorvidaplus_agent.exe"), std::string::npos);
  EXPECT_NE(executables.at(component::updater).find(folder + "norvcorvidaplus_updater.exe"),
            std::string::npos);
  EXPECT_NE(executables.at(component::app_broker).find(folder + "norvcorvidaplus_appbroker.exe"),
            std::string::npos);
  EXPECT_EQ(norv::diagnostic::component_partners.at(component::app_broker), component::agent);
}

TEST_F(RouterLifecycleTest, TracksRoutedMessagesWhileATrackerExists) {
  // Created before start-up, because perform_startup turns tracking on only if a tracker exists by
  // then.
  auto& tracker = operation_tracker::create();
  tracker.ignore_name("/ignored");
  // Id 0 stands for "not tracked"; ignored names and a disabled tracker both give it.
  EXPECT_EQ(tracker.begin_operation("/ignored", 60), 0u);
  // Two operations of one name get different ids, so ending one leaves the other open.
  const auto a = tracker.begin_operation("same", 60);
  const auto b = tracker.begin_operation("same", 60);
  EXPECT_NE(a, b);
  tracker.end_operation(a);
  // Ending an operation twice or ending an unknown id changes nothing: of the two begun, exactly
  // `b` is left.
  tracker.end_operation(a);
  tracker.end_operation(12345);
  EXPECT_EQ(tracker.operations().size(), 1u);
  tracker.end_operation(b);

  std::shared_ptr<request> held;
  testing_support::EventCount taken;
  add_endpoint("ep", [&](test_endpoint& ep) {
    ep.register_set("/tracked", [&](const std::shared_ptr<request>& r) {
      held = r;
      taken.Add();
      return r->detach();
    });
  });
  start();
  EXPECT_TRUE(impl().is_tracking());
  completions sent;
  // Sent with a callback rather than posted, since route does not track messages that have a
  // future.
  facade().send_message(make_message(Message::SET, "/tracked"), sent.callback());
  ASSERT_TRUE(taken.WaitFor(1));
  // The operation is already there when the handler runs, because route begins it before it pushes
  // the request.
  const auto open = tracker.operations();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open.begin()->second.name, "/tracked");
  EXPECT_EQ(open.begin()->second.limit_seconds, 60u);
  held->complete();
  ASSERT_TRUE(sent.wait_for(1));
  // No further wait is needed: the tracking callback ends the operation first and calls the
  // sender's callback afterwards.
  EXPECT_TRUE(tracker.operations().empty());

  tracker.set_enabled(false);
  EXPECT_EQ(tracker.begin_operation("/x", 60), 0u);
  facade().perform_shutdown();
  EXPECT_FALSE(impl().is_tracking());
  operation_tracker::destroy();
  // With the tracker gone the scoped form still works and simply carries id 0.
  tracked_operation untracked("/y", 60);
  EXPECT_EQ(untracked.id(), 0u);
}

// Keeps the calling thread on one processor until destroyed. Threads that share one processor
// are preempted at arbitrary points, which makes a narrow race between them likely.
class one_processor {
 public:
  // Saves the thread's processor set before narrowing it, so the destructor can put it back. Both
  // act on the calling thread, so the object must be destroyed on the thread that made it.
  explicit one_processor(int cpu) {
    ::pthread_getaffinity_np(::pthread_self(), sizeof previous_, &previous_);
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    ::pthread_setaffinity_np(::pthread_self(), sizeof only, &only);
  }
  ~one_processor() { ::pthread_setaffinity_np(::pthread_self(), sizeof previous_, &previous_); }
  one_processor(const one_processor&) = delete;
  one_processor& operator=(const one_processor&) = delete;

  // The first processor this thread may run on.
  static int first_allowed() {
    // Processor 0 may be outside the allowed set: with {2, 3} allowed the result is 2. The set is
    // cleared first, so the search never reads unset bits.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::pthread_getaffinity_np(::pthread_self(), sizeof allowed, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) return cpu;
    return 0;
  }

 private:
  cpu_set_t previous_;
};

// Jobs of other components (a status broadcast queued on the background queue, a forwarded
// request) may still reach the router while its owner destroys it; each must find it whole or
// gone. Senders loop over the free functions while the router is made and destroyed again, all
// on one processor.
TEST(RouterTeardown, SendersRacingTheRouterDestructionFindItWholeOrGone) {
  constexpr int kRounds = 150;
  constexpr int kSenders = 3;
  // Chosen once and shared by all threads, as the test depends on them competing for the same
  // processor.
  const int cpu = one_processor::first_allowed();
  one_processor pinned(cpu);
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> sends{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      one_processor sender_pinned(cpu);
      while (!done) {
        // One sender broadcasts and the other two post. The router is never started here, so their
        // messages are held back and have to be cancelled when it goes.
        if (i == 0) {
          send_broadcast("/teardown/broadcast", nullptr, nullptr);
        } else {
          norv::protocol::Message message;
          message.set_verb(norv::protocol::Message::GET);
          message.set_path("/teardown/get");
          post_message(message, nullptr);
        }
        ++sends;
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    router::create("plugin_installer");
    // Let the senders meet this router before it goes.
    const std::int64_t seen = sends.load();
    // At most three sends, one per sender, can have been under way when `seen` was read. More than
    // three further ones prove that at least one began after this router was made.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return sends.load() > seen + kSenders; }));
    router::destroy();
  }
  // Set after the last destruction, so the senders keep sending through every round. They are
  // joined before the locals they refer to go away.
  done = true;
  for (auto& sender : senders) sender.join();
}

}  // namespace
}  // namespace norv::router::testing
