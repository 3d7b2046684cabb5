// Endpoints going away on whichever thread drops their last reference: a router worker that has
// just served the endpoint's own life-cycle request, a callback thread, or a test thread, while
// other threads build, start, stop and drop endpoints of their own.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "router/endpoint_lifecycler.h"
#include "router/router_test_support.h"

namespace norv::router::testing {
namespace {

using TeardownTest = RouterTest;

// An endpoint whose stop handler completes the stop request and then holds the worker until
// `leave` opens, so that the test can drop every other reference first. The handler shares the
// gate: the test learns that the endpoint is gone from a weak reference, which orders nothing, so
// the gate must outlive the handler's last use of it by ownership, not by the test's scope.
std::shared_ptr<test_endpoint> held_on_stop(const std::string& name, std::shared_ptr<gate> leave,
                                            test_endpoint::route_declaration routes = {}) {
  auto endpoint = std::make_shared<test_endpoint>(name, nullptr, std::move(routes));
  endpoint->stop_handler = [leave = std::move(leave)](const std::shared_ptr<request>& r) {
    const auto status = r->complete();
    leave->wait();
    return status;
  };
  return endpoint;
}

TEST_F(TeardownTest, AnEndpointReleasedByTheWorkerThatServedItsStopGoesCleanly) {
  // The worker that ran the stop handler holds the last references (the request and its handler,
  // both owning the endpoint); the endpoint's destructor then removes the very queue that the
  // worker is serving. This must neither abort nor stall the queue.
  for (int round = 0; round < 20; ++round) {
    const auto leave = std::make_shared<gate>();
    auto endpoint = held_on_stop("solo", leave);
    const std::weak_ptr<test_endpoint> watched = endpoint;
    auto lifecycler = make_endpoint_lifecycler(nullptr);
    lifecycler->start_endpoint(endpoint);
    ASSERT_TRUE(lifecycler->wait_for_endpoints_with_timeout(20000));
    lifecycler->stop_endpoint(endpoint);
    ASSERT_TRUE(lifecycler->wait_for_endpoints_with_timeout(20000));
    lifecycler.reset();
    endpoint.reset();
    // Left: the stop request's handler and the worker's copy of it (the completion callback goes
    // with its callback job). Not asserted: it only makes the worker the last owner reliably.
    testing_support::WaitUntil([&] { return watched.use_count() <= 2; });
    leave->open();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return watched.expired(); })) << "round " << round;
  }
  EXPECT_TRUE(testing_support::WaitUntil([&] { return impl().message_queue_count() == 0u; }));
}

TEST_F(TeardownTest, EndpointsBuiltAndDroppedFromSeveralThreadsAtOnce) {
  // Each thread, round after round: three endpoints with a route each, started, asked once on
  // every route, stopped, and dropped while the router's worker is still inside one's stop handler.
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  start();
  const std::size_t queues_before = impl().message_queue_count();
  std::atomic<int> failures{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const auto leave = std::make_shared<gate>();
        std::vector<std::shared_ptr<test_endpoint>> endpoints;
        std::vector<std::string> paths;
        for (int e = 0; e < 3; ++e) {
          // A path of its own per round: an endpoint of the previous round counts as gone once its
          // last reference is, but its destructor may still be unregistering its routes.
          const std::string path =
              "/stress/" + std::to_string(t) + "/" + std::to_string(round) + "/" + std::to_string(e);
          paths.push_back(path);
          auto routes = [path](test_endpoint& self) { self.register_get(path, completing()); };
          auto endpoint = e == 0 ? held_on_stop("held", leave, routes)
                                 : std::make_shared<test_endpoint>("ep" + std::to_string(e), nullptr, routes);
          endpoint->register_all_routes();
          endpoints.push_back(std::move(endpoint));
        }
        auto lifecycler = make_endpoint_lifecycler(nullptr);
        for (const auto& endpoint : endpoints) lifecycler->start_endpoint(endpoint);
        if (!lifecycler->wait_for_endpoints_with_timeout(20000)) ++failures;
        for (const auto& path : paths) {
          Message get = make_message(Message::GET, path);
          auto future = impl().post_message(get);
          if (!future->wait_for(20000) || future->get()->result_code() != Result::SUCCESS) {
            ++failures;
            if (future->wait_for(0))
              ADD_FAILURE() << path << ": " << future->get()->result_code() << " " << future->get()->result_what();
          } else {
            ++answered;
          }
        }
        for (const auto& endpoint : endpoints) lifecycler->stop_endpoint(endpoint);
        if (!lifecycler->wait_for_endpoints_with_timeout(20000)) ++failures;
        std::vector<std::weak_ptr<test_endpoint>> watched(endpoints.begin(), endpoints.end());
        lifecycler.reset();
        endpoints.clear();
        leave->open();
        const bool gone = testing_support::WaitUntil([&] {
          for (const auto& w : watched)
            if (!w.expired()) return false;
          return true;
        });
        if (!gone) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(answered.load(), kThreads * kRounds * 3);
  // The last destructors may still be removing their queues.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return impl().message_queue_count() == queues_before; }));
}

}  // namespace
}  // namespace norv::router::testing
