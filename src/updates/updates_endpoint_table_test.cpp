// The updates endpoint's route table as the updater proxy harvests it, and the endpoint's
// construction: ownership by a shared pointer, its queue, and a table that outlives it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "config/feature_flags/features.h"
#include "foundation/concurrent/background_queue.h"
#include "router/endpoint_updater_proxy.h"
#include "router/message_queue.h"
#include "router/router.h"
#include "router/router_test_support.h"
#include "router/updater_harvesting_queue.h"
#include "testing/temp_system_root.h"
#include "updates/updates_endpoint.h"
#include "updates/updates_paths.h"

namespace norv::updates::testing {
namespace {

using norv::protocol::Message;

// One registration as the harvesting queue sees it.
struct harvested_route {
  // Held as int so that rows can be written with the constants below; it is cast back to
  // Message::Verb for printing.
  int verb;
  std::string path;
  std::string payload_type;  // empty without a prototype
  bool has_handler;
  // Compares all four members, so one EXPECT_EQ over two vectors checks order, verb, path, payload
  // type and handler together.
  bool operator==(const harvested_route&) const = default;
};

// GoogleTest prints rows through this when tables differ, for example "GET /updates/channel
// [norv.protocol.updates.Channel] handler".
std::ostream& operator<<(std::ostream& out, const harvested_route& route) {
  return out << Message::Verb_Name(static_cast<Message::Verb>(route.verb)) << " " << route.path << " ["
             << route.payload_type << "]" << (route.has_handler ? " handler" : "");
}

// The proxy's harvesting queue, recording every registration in order with its prototype.
class recording_harvest : public norv::router::updater_harvesting_queue {
 public:
  recording_harvest() : updater_harvesting_queue(std::make_shared<norv::router::updater_route_table>()) {}

  std::uint32_t register_handler(std::uint32_t verb, const std::string& path, norv::router::request_handler handler,
                                 std::shared_ptr<google::protobuf::Message> prototype) override {
    // The recording has to come before the call to the base class, which moves the handler and the
    // prototype away.
    routes.push_back({static_cast<int>(verb), path, prototype ? prototype->GetTypeName() : "", handler != nullptr});
    // Keeping the pointer also keeps the message alive, so no later prototype can reuse its
    // address and look shared when it is not.
    prototypes.push_back(prototype);
    return updater_harvesting_queue::register_handler(verb, path, std::move(handler), std::move(prototype));
  }

  std::vector<harvested_route> routes;
  // Entry i belongs to routes[i]; it is null where the registration gave no prototype.
  std::vector<std::shared_ptr<google::protobuf::Message>> prototypes;
};

constexpr int GET = Message::GET, SET = Message::SET, REMOVE = Message::REMOVE, BROADCAST = Message::BROADCAST,
              SUBSCRIBE = Message::SUBSCRIBE;

// Paths and types are spelled out instead of taken from the paths constants, so a changed constant
// shows up as a difference here.
std::vector<harvested_route> expected_table(bool with_device_ownership) {
  // Protobuf's full name for the nested message is "Depot.Info", while the generated C++ class is
  // called Depot_Info.
  const std::string channel = "norv.protocol.updates.Channel", periodic = "norv.protocol.updates.PeriodicCheck",
                    depot_info = "norv.protocol.updates.Depot.Info", content = "norv.protocol.updates.ContentRequest",
                    status = "norv.protocol.integrations.PluginInstallerStatus";
  std::vector<harvested_route> table{
      {GET, "/updates/info", "", true},
      {GET, "/updates/next/info", "", true},
      {GET, "/updates/status", "", true},
      {SET, "/updates/reset", "", true},
      {SET, "/updates/restart_now", "", true},
      {SET, "/updates/purge", "", true},
      {GET, "/updates/channel", channel, true},
      {SET, "/updates/channel", channel, true},
      {REMOVE, "/updates/channel", channel, true},
      {GET, "/updates/periodic_check", periodic, true},
      {SET, "/updates/periodic_check", periodic, true},
      {REMOVE, "/updates/periodic_check", periodic, true},
      {SET, "/updates/enable", "norv.protocol.updates.EnableUpdate", true},
      {SET, "/updates/check_now", "", true},
      {SET, "/updates/download", "", true},
      {GET, "/updates/depots", "", true},
      {GET, "/updates/next/depots", "", true},
      {GET, "/updates/depot/info", depot_info, true},
      {SET, "/updates/depot/info", depot_info, true},
      {REMOVE, "/updates/depot/info", depot_info, true},
      {SET, "/updates/install", "norv.protocol.updates.InstallUpdate", true},
      {SUBSCRIBE, "/updates/next/depot/info", "", true},
      {SUBSCRIBE, "/updates/depot/info", "", true},
      {GET, "/updates/depot/content", content, true},
      {GET, "/updates/pipeline", content, true},
      {GET, "/updates/reboot_needed", "norv.protocol.updates.PackageNameList", true},
      {GET, "/updates/auto_update_needed", "", true},
      {BROADCAST, "/updates/status", "norv.protocol.updates.Status", false},
      {BROADCAST, "/updates/depot/info", depot_info, false},
      {BROADCAST, "/updates/next/depot/info", depot_info, false},
      {BROADCAST, "/updates/periodic_check", periodic, false},
      {BROADCAST, "/updates/channel", channel, false},
      {BROADCAST, "/updates/restart_incoming", "", false},
      {BROADCAST, "/updates/restart_now", "", false},
      {BROADCAST, "/updates/reboot", "", false},
      {SUBSCRIBE, "/lifecycle/backend_started", "", true},
      {SET, "/updates/depot/reinstall", "norv.protocol.updates.Depot.Reinstall", true},
      {SET, "/updates/plugin_installer_status", status, true},
      {BROADCAST, "/updates/plugin_installer_status_changed", status, false},
  };
  if (with_device_ownership) {
    const std::string ownership = "norv.protocol.devices.DeviceOwnership";
    // These three rows come last, as the ownership route is registered last, and bring the table
    // from 39 rows to 42.
    for (const int verb : {GET, SET, REMOVE}) table.push_back({verb, "/updates/device_ownership", ownership, true});
  }
  return table;
}

// A fresh system root and flag store; no router (the plug-in installer harvests before any start).
class UpdatesEndpointTable : public testing_support::SystemRootTest {
 protected:
  // The store starts without the ownership flag, which the "flag absent" case depends on.
  void SetUp() override { norv::util::feature_flags::features::create_if_absent(); }
  void TearDown() override { norv::util::feature_flags::features::destroy(); }
};

TEST_F(UpdatesEndpointTable, HarvestGivesEveryPairWithItsPayloadTypeInTableOrder) {
  struct flag_case {
    const char* name;
    std::optional<bool> flag;
    bool ownership_route;
  };
  // The absent case has to run first: the cases share one store, and a flag set by one case is
  // still there for the next.
  for (const auto& c : std::vector<flag_case>{{"flag absent", std::nullopt, true},
                                              {"flag on", true, true},
                                              {"flag off", false, false}}) {
    SCOPED_TRACE(c.name);
    if (c.flag) norv::util::feature_flags::features::instance()->set(paths::device_cross_support_flag, *c.flag);
    auto harvest = std::make_shared<recording_harvest>();
    // The harvest serves as the endpoint's message queue, so each registration lands in
    // register_handler above.
    auto endpoint = create_updates_endpoint(harvest);
    std::weak_ptr<updates_endpoint_impl> weak = endpoint;
    endpoint->register_routes();
    // This drops the test's only strong reference while the harvest, with everything registered in
    // it, is still alive. An endpoint that survives this would be held by its own table.
    endpoint.reset();

    EXPECT_TRUE(weak.expired()) << "the harvested handlers must not keep the endpoint alive";
    EXPECT_EQ(harvest->routes, expected_table(c.ownership_route));
    // 34 registrations give 42 verb and path pairs; 33 give 39 without the ownership route.
    EXPECT_EQ(harvest->routes.size(), c.ownership_route ? 42u : 39u);

    // One prototype per registration: the three verbs of one registration share it, no two
    // registrations do.
    const auto& p = harvest->prototypes;
    // Visits each pair of entries once. Pairs without a prototype or with different ones are
    // skipped, so only real sharing is judged.
    for (std::size_t i = 0; i < p.size(); ++i) {
      for (std::size_t j = i + 1; j < p.size(); ++j) {
        if (!p[i] || p[i] != p[j]) continue;
        const auto& a = harvest->routes[i];
        const auto& b = harvest->routes[j];
        // Sharing is allowed within one three-verb registration, whose entries are at most two
        // apart: GET, SET and REMOVE of "/updates/channel" sit at 6, 7 and 8. The broadcast on
        // that same path must bring its own prototype.
        EXPECT_TRUE(a.path == b.path && a.verb != BROADCAST && b.verb != BROADCAST && j - i <= 2)
            << "shared prototype: " << a << " and " << b;
      }
    }
  }
}

TEST_F(UpdatesEndpointTable, AnEndpointNotOwnedBySharedPointerRegistersNothing) {
  auto harvest = std::make_shared<recording_harvest>();
  // A local object has no shared owner, so shared_from_this throws. With a queue passed in, the
  // constructor needs no router.
  updates_endpoint_impl endpoint(harvest);
  EXPECT_THROW(endpoint.register_routes(), std::bad_weak_ptr);
  // Proves that the throw comes before the first registration, so no half-filled table is left
  // behind.
  EXPECT_TRUE(harvest->routes.empty());
}

// The router exists, as in the program, for the endpoint's own queue and for the proxy.
class UpdatesEndpointConstruction : public UpdatesEndpointTable {
 protected:
  void SetUp() override {
    UpdatesEndpointTable::SetUp();
    norv::concurrent::dpStartup();
    norv::router::router::create("plugin_installer");
  }
  // Undoes the set-up in reverse order. The router is shut down only if the test started it, as
  // some tests here just construct endpoints.
  void TearDown() override {
    if (started_) norv::router::router::instance()->perform_shutdown();
    norv::router::router::destroy();
    norv::concurrent::dpShutdown(true);
    UpdatesEndpointTable::TearDown();
  }
  void start() {
    // Both limits are set to 20 seconds before the startup they are meant for.
    norv::router::router::instance()->impl()->set_lifecycle_limits(
        {std::chrono::milliseconds(20000), std::chrono::milliseconds(20000)});
    norv::router::router::instance()->perform_startup();
    started_ = true;
  }
  // Set once perform_startup has returned; tells TearDown that a shutdown is due.
  bool started_ = false;
};

TEST_F(UpdatesEndpointConstruction, WithoutAQueueTheEndpointGetsItsOwnNamedUpdates) {
  auto own = create_updates_endpoint(nullptr);
  ASSERT_NE(own->get_message_queue(), nullptr);
  EXPECT_EQ(own->get_message_queue()->name(), "updates");
  EXPECT_EQ(own->name(), "updates");

  auto given = norv::router::router::instance()->create_message_queue("given");
  auto endpoint = create_updates_endpoint(given);
  // Compares the pointers, not the names: the endpoint must use the very queue it was given.
  EXPECT_EQ(endpoint->get_message_queue(), given);
}

TEST_F(UpdatesEndpointConstruction, TheProxyCopiesTheTableAndReleasesTheEndpoint) {
  auto proxy = norv::router::router::instance()->make_endpoint_updater_proxy("norrvale_velan_updater");
  auto endpoint = create_updates_endpoint(nullptr);
  std::weak_ptr<updates_endpoint_impl> weak = endpoint;
  // The pointer is moved in, so the test keeps no strong reference, and an expired weak pointer
  // means that the proxy has let go of the endpoint too.
  proxy->attach(std::move(endpoint));
  EXPECT_TRUE(weak.expired());
}

TEST_F(UpdatesEndpointConstruction, ARequestAfterTheEndpointIsGoneIsAnsweredFaulted) {
  auto endpoint = create_updates_endpoint(nullptr);
  // The handler keeps a weak reference, so the reset below really destroys the endpoint. on_status
  // itself is never entered, because the failed lock throws before the call.
  auto handler = updates_endpoint_impl::make_handler(endpoint, &updates_endpoint_impl::on_status);
  endpoint.reset();  // the table (here one handler on a probe route) outlives the endpoint
  // The probe endpoint gives the orphaned handler a live route, so the request travels through the
  // router as usual.
  auto probe = std::make_shared<norv::router::testing::test_endpoint>(
      "probe", nullptr, [&](norv::router::testing::test_endpoint& e) { e.register_get("/probe/status", handler); });
  norv::router::register_endpoint(probe);
  start();

  Message message;
  message.set_verb(Message::GET);
  message.set_path("/probe/status");
  const auto future = norv::router::post_message(message, nullptr);
  // Asserted, so a request that gets no answer within 20 seconds ends the test here instead of
  // going on to get().
  ASSERT_TRUE(future->wait_for(20000));
  const auto r = future->get();
  // The exception thrown by the handler comes back to the sender as a FAULTED result, with its
  // message in result_what.
  EXPECT_EQ(r->result_code(), norv::protocol::Result::FAULTED);
  // typeid names depend on the compiler, so the expected text is built the same way as in
  // make_handler, including its two spaces. It is searched for, not compared whole, which leaves
  // room for other text around it.
  const std::string expected = std::string("Failed to get strong ptr to:  ") + typeid(updates_endpoint_impl).name();
  EXPECT_NE(r->result_what().find(expected), std::string::npos) << r->result_what();
}

}  // namespace
}  // namespace norv::updates::testing
