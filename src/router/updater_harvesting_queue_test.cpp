/*
 * Checks what is left in a route table after an endpoint has registered its routes on the
 * harvesting queue. The endpoint makes six registrations, two of them for the same verb and path,
 * and is destroyed together with its queue before the table is read. The table must then hold five
 * keys, the first prototype for the repeated one, and the handler counter must still be zero.
 */
#include "router/updater_harvesting_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "router/router_test_support.h"

namespace norv::router::testing {
namespace {

using Verb = norv::protocol::Message::Verb;

// An endpoint declaring routes of every verb the way the updates endpoint does, one of them twice.
void declare_updates_like_routes(test_endpoint& ep, std::atomic<int>& handler_calls,
                                 const endpoint_base::prototype_ptr& first,
                                 const endpoint_base::prototype_ptr& second) {
  // The counter is captured by reference, so it must outlive the endpoint that stores this
  // handler.
  auto handler = [&handler_calls](const std::shared_ptr<request>& r) {
    ++handler_calls;
    return r->complete();
  };
  ep.register_get("/updates/status", handler);
  ep.register_set("/updates/plugin_installer_status", handler, first);
  // Same verb and path as the line before but another prototype, so the test can tell which of the
  // two the table keeps.
  ep.register_set("/updates/plugin_installer_status", handler, second);
  ep.register_remove("/updates/cache", handler);
  ep.register_subscription("/updates/local_event", handler);
  // A broadcast is registered without a handler; its prototype must reach the table all the same.
  ep.register_broadcast("/updates/plugin_installer_status_changed", second);
}

class UpdaterHarvestingQueue : public RouterTest {};

// The router exists before any endpoint is made, as in the program.
TEST_F(UpdaterHarvestingQueue, CopiesEveryRouteOnceKeepingTheFirstPrototypeAndNoHandler) {
  std::atomic<int> handler_calls{0};
  auto first = std::make_shared<norv::protocol::RegistrationTokens>();
  auto second = std::make_shared<norv::protocol::Message>();
  auto routes = std::make_shared<updater_route_table>();
  {
    auto endpoint = std::make_shared<test_endpoint>("updates", nullptr, [&](test_endpoint& ep) {
      declare_updates_like_routes(ep, handler_calls, first, second);
    });
    // The queue has to be in place before register_routes runs, because the registrations go to
    // whichever queue the endpoint holds at that moment.
    endpoint->set_message_queue(std::make_shared<updater_harvesting_queue>(routes));
    endpoint->register_routes();
  }  // the endpoint and its queue go; the table stays

  const auto copied = routes->snapshot();
  const std::vector<updater_route_table::key> expected_keys{
      {Verb::Message_Verb_GET, "/updates/status"},
      {Verb::Message_Verb_SET, "/updates/plugin_installer_status"},
      {Verb::Message_Verb_REMOVE, "/updates/cache"},
      {Verb::Message_Verb_SUBSCRIBE, "/updates/local_event"},
      {Verb::Message_Verb_BROADCAST, "/updates/plugin_installer_status_changed"},
  };
  std::vector<updater_route_table::key> keys;
  for (const auto& [key, prototype] : copied) keys.push_back(key);
  // The expected keys are listed in the order of declaration, while the snapshot is compared in
  // key order, so they are sorted first.
  auto sorted = expected_keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
  // Compares pointers, not contents: the table must share the very object that was registered.
  EXPECT_EQ(copied.at({Verb::Message_Verb_SET, "/updates/plugin_installer_status"}), first);
  EXPECT_EQ(copied.at({Verb::Message_Verb_BROADCAST, "/updates/plugin_installer_status_changed"}), second);
  EXPECT_EQ(copied.at({Verb::Message_Verb_GET, "/updates/status"}), nullptr);
  EXPECT_TRUE(routes->contains(Verb::Message_Verb_BROADCAST, "/updates/plugin_installer_status_changed"));
  // This path is in the table under GET only, which shows that a lookup matches the verb as well
  // as the path.
  EXPECT_FALSE(routes->contains(Verb::Message_Verb_BROADCAST, "/updates/status"));
  EXPECT_EQ(handler_calls.load(), 0) << "harvested handlers are never called";
}

}  // namespace
}  // namespace norv::router::testing
