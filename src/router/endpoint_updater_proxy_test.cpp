// The updater proxy against the updater-service stand-in running in-process, over the real
// named-pipe IPC: connection, ready handshake, forwarding and replies, deadlines, closes and
// reconnects, broadcasts in both directions, and the peer's byte-level faults.

#include <atomic>
#include <set>
#include <thread>

#include "router/updater_message_id.h"
#include "router/updater_proxy_test_support.h"
#include "standins/journal.h"

namespace norv::router::testing {
namespace {

using standins::updater::bytes;
using reply = standins::updater::reply_script;
using service_options = standins::updater::options;

service_options never_ready() {
  service_options settings;
  settings.ready = service_options::ready_mode::never;
  return settings;
}

bool is_subscription(const standins::updater::received_envelope& entry) {
  return entry.message.verb == Message::SUBSCRIBE && entry.message.msg_id.empty();
}

std::uint64_t id_of(const standins::updater::envelope& message) {
  return parse_updater_message_id(message.msg_id).value_or(0);
}

TEST_F(UpdaterProxyTest, SubscribesToEachHarvestedBroadcastAndSendsNothingElseBeforeReady) {
  auto& standin = start_standin(never_ready());
  start_proxy();
  ASSERT_TRUE(standin.wait_for_count(2, kWait));
  const auto future = post(Message::SET, kStatusPath);
  // The request waits in the proxy: the service sees the two subscriptions and nothing more, until
  // it says it is ready.
  ASSERT_FALSE(future->wait_for(100));
  const auto received = standin.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].message.path, kStatusChangedPath);
  EXPECT_EQ(received[1].message.path, kStatePath);
  for (const auto& entry : received) {
    EXPECT_TRUE(is_subscription(entry));
    EXPECT_TRUE(entry.message.origin.empty());
    EXPECT_FALSE(entry.message.payload.has_value());
  }
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Subscribed to broadcasts for /updates/state\n"));
  ASSERT_TRUE(standin.announce_ready());
  const auto done = result_of(future);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result_code(), Result::SUCCESS);
}

TEST_F(UpdaterProxyTest, RequestsQueuedBeforeReadyAreSentInOrderWithConsecutiveIds) {
  auto& standin = start_standin(never_ready());
  start_proxy();
  ASSERT_TRUE(standin.wait_for_count(2, kWait));
  std::vector<std::shared_ptr<future_result>> futures;
  futures.push_back(post(Message::SET, kStatusPath));
  futures.push_back(post(Message::GET, "/updates/status"));
  futures.push_back(post(Message::REMOVE, "/updates/channel"));
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    return log_.matching("Queueing up message (proxy not connected yet): ").size() == 3;
  }));
  ASSERT_TRUE(standin.announce_ready());
  // One more after the ready message: it goes after the drained ones.
  futures.push_back(post(Message::GET, "/updates/status"));
  for (const auto& future : futures) {
    const auto done = result_of(future);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->result_code(), Result::SUCCESS);
  }
  const auto sent = forwarded();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].path, kStatusPath);
  EXPECT_EQ(sent[1].path, "/updates/status");
  EXPECT_EQ(sent[2].path, "/updates/channel");
  EXPECT_EQ(sent[2].verb, Message::REMOVE);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(id_of(sent[i]), id_of(sent[0]) + i);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "We are now clear to send messages...\n"));
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::info, " Sending queued up message: "));
}

TEST_F(UpdaterProxyTest, StatusReportReachesTheJournalAndItsReplyCompletesTheFuture) {
  start_standin();
  start_proxy();
  norv::protocol::integrations::PluginInstallerStatus status;
  status.set_integration_guid("{guid-1}");
  status.set_installer_status(norv::protocol::integrations::PluginInstallerStatus::PLUGIN_INSTALL_FAILED);
  const auto done = result_of(post(Message::SET, kStatusPath, &status));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result_code(), Result::SUCCESS);
  norv::protocol::integrations::PluginInstallerStatus answered;
  ASSERT_TRUE(done->response_payload().UnpackTo(&answered));
  EXPECT_EQ(answered.integration_guid(), "{guid-1}");

  const auto journal = standins::journal::read("updater.jsonl");
  const auto line = std::find_if(journal.begin(), journal.end(), [](const auto& entry) {
    return entry.value("path", "") == kStatusPath;
  });
  ASSERT_NE(line, journal.end());
  EXPECT_EQ((*line)["verb"], "SET");
  EXPECT_TRUE(parse_updater_message_id((*line)["msg_id"].get<std::string>()));
  EXPECT_EQ((*line)["payload_type"], "type.googleapis.com/norv.protocol.integrations.PluginInstallerStatus");

  // The service re-broadcasts the report; it reaches the local listener with the service's origin.
  ASSERT_TRUE(listener_.wait_for(1));
  const auto seen = listener_.seen();
  EXPECT_EQ(seen[0].path(), kStatusChangedPath);
  EXPECT_EQ(seen[0].origin(), "upd");
}

// One reply behaviour of the service and what the request that met it ends with.
struct reply_case {
  const char* name;
  standins::updater::reply_script script;
  std::int32_t code;
  std::string what;
  std::string error_line;  // an error record the proxy writes, when not empty
};

class UpdaterReplyTest : public UpdaterProxyTest, public ::testing::WithParamInterface<reply_case> {};

TEST_P(UpdaterReplyTest, EndsTheRequestAsTheReplyDeserves) {
  const reply_case& c = GetParam();
  service_options settings;
  settings.replies[kStatusPath] = c.script;
  start_standin(settings);
  // A request that no reply answers (none comes, or none the proxy can match) ends at its deadline,
  // kept short here; one that a reply answers gets the usual deadline, so that a busy machine's
  // slow round trip does not expire it first.
  start_proxy(c.code == Result::UNREACHABLE ? fast(std::chrono::milliseconds(400)) : fast());
  // The deadline is the reply's alone: the request goes out once the service said it is ready.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return log_.contains(spdlog::level::info, "We are now clear to send messages...\n"); }));
  const auto done = result_of(post(Message::SET, kStatusPath));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result_code(), c.code);
  EXPECT_EQ(done->result_what(), c.what);
  if (!c.error_line.empty()) {
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !log_.matching(c.error_line).empty(); })) << c.error_line;
  }
  // The proxy is still in step with the service: a second request on another path succeeds.
  const auto next = result_of(post(Message::GET, "/updates/status"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->result_code(), Result::SUCCESS);
  EXPECT_GE(standin_->connections(), 1);
}

reply_case malformed(const char* name, const char* id) {
  reply r;
  r.how = reply::kind::malformed_id;
  r.id_text = id;
  return {name, r, Result::UNREACHABLE, "", "Received message with a malformed id"};
}

INSTANTIATE_TEST_SUITE_P(
    Replies, UpdaterReplyTest,
    ::testing::Values(reply_case{"echo", {}, Result::SUCCESS, "", ""},
                      reply_case{"error_code", {reply::kind::error, Result::NOT_FOUND, "", {}}, Result::NOT_FOUND,
                                 "scripted error", ""},
                      reply_case{"no_result", {reply::kind::no_result, 0, "", {}}, Result::FAULTED,
                                 "reply without result", ""},
                      reply_case{"unknown_id", {reply::kind::wrong_id, 0, "", {}}, Result::UNREACHABLE, "",
                                 "Received message with id 999999999, but there's no request pending for it!\n"},
                      reply_case{"second_reply", {reply::kind::duplicate, 0, "", {}}, Result::SUCCESS, "",
                                 ", but there's no request pending for it!\n"},
                      reply_case{"split_at_every_byte", {reply::kind::split, 0, "", {}}, Result::SUCCESS, "", ""},
                      reply_case{"never", {reply::kind::never, 0, "", {}}, Result::UNREACHABLE, "", "UNREACHABLE: "},
                      malformed("letters", "abc"), malformed("trailing_letters", "12abc"),
                      malformed("leading_blank", " 12"), malformed("plus_sign", "+12"),
                      malformed("minus_one", "-1"), malformed("over_64_bits", "18446744073709551616")),
    [](const ::testing::TestParamInfo<reply_case>& info) { return std::string(info.param.name); });

TEST_F(UpdaterProxyTest, TwoRepliesInOneFrameCompleteBothRequests) {
  service_options settings;
  settings.replies[kStatusPath] = {reply::kind::pair, 0, "", {}};
  start_standin(settings);
  start_proxy();
  const auto first = post(Message::SET, kStatusPath);
  const auto second = post(Message::SET, kStatusPath);
  for (const auto& future : {first, second}) {
    const auto done = result_of(future);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->result_code(), Result::SUCCESS);
  }
}

TEST_F(UpdaterProxyTest, WithoutReadyMessageQueuedRequestsExpireAsUnreachable) {
  auto& standin = start_standin(never_ready());
  start_proxy(fast(std::chrono::milliseconds(200)));
  ASSERT_TRUE(standin.wait_for_count(2, kWait));
  const auto done = result_of(post(Message::SET, kStatusPath));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result_code(), Result::UNREACHABLE);
  EXPECT_EQ(done->result_what(), "");
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "UNREACHABLE: "));
  EXPECT_TRUE(forwarded().empty());
}

// The Part's own waits: a request queued for a service that becomes ready a little later is
// forwarded, not expired.
TEST_F(UpdaterProxyTest, DefaultDeadlineAndReconnectDelayAreTheServiceProtocolValues) {
  const updater_proxy_options defaults;
  EXPECT_EQ(defaults.deadline, std::chrono::seconds(60));
  EXPECT_EQ(defaults.reconnect_delay, std::chrono::milliseconds(500));
  service_options settings;
  settings.ready = service_options::ready_mode::after_delay;
  settings.ready_delay = std::chrono::milliseconds(300);
  start_standin(settings);
  start_proxy(defaults);
  const auto done = result_of(post(Message::SET, kStatusPath));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result_code(), Result::SUCCESS);
}

TEST_F(UpdaterProxyTest, CloseFailsPendingRequestsReconnectsAndSubscribesAgain) {
  service_options settings;
  settings.replies[kStatusPath] = {reply::kind::never, 0, "", {}};
  auto& standin = start_standin(settings);
  start_proxy(fast(std::chrono::minutes(5)));  // only the close can end the request in time
  const auto pending = post(Message::SET, kStatusPath);
  ASSERT_TRUE(standin.wait_for([](const auto& e) { return e.message.path == kStatusPath; }, kWait));
  standin.close_connection();
  const auto done = result_of(pending);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result_code(), Result::UNREACHABLE);

  ASSERT_TRUE(standin.wait_for_connections(2, kWait));
  ASSERT_TRUE(standin.wait_for([](const auto& e) { return e.connection == 2 && e.message.path == kStatePath; }, kWait));
  int subscriptions = 0;
  for (const auto& entry : standin.received()) subscriptions += entry.connection == 2 && is_subscription(entry);
  EXPECT_EQ(subscriptions, 2);
  const auto after = result_of(post(Message::GET, "/updates/status"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result_code(), Result::SUCCESS);
}

TEST_F(UpdaterProxyTest, ServiceBroadcastsReachLocalSubscribersOnlyOnHarvestedPathsAndAreNeverSentBack) {
  auto& standin = start_standin(never_ready());
  start_proxy();
  ASSERT_TRUE(standin.wait_for_count(2, kWait));
  // Before the ready message, with an origin the proxy has never seen, and on a path it did not
  // harvest: only the harvested path gets through, and the proxy's own SUBSCRIBE route on it
  // does not forward it back.
  Message foreign = make_message(Message::BROADCAST, kUnharvestedPath);
  foreign.set_origin("someone");
  ASSERT_TRUE(send_envelope(standin, foreign));
  Message state = make_message(Message::BROADCAST, kStatePath);
  state.set_origin("elsewhere");
  ASSERT_TRUE(send_envelope(standin, state));
  ASSERT_TRUE(listener_.wait_for(1));
  ASSERT_TRUE(standin.announce_ready());
  Message after = make_message(Message::BROADCAST, kStatePath);
  after.set_origin("upd");
  ASSERT_TRUE(send_envelope(standin, after));
  ASSERT_TRUE(listener_.wait_for(2));
  const auto seen = listener_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path(), kStatePath);
  EXPECT_EQ(seen[0].origin(), "elsewhere");
  EXPECT_EQ(seen[1].origin(), "upd");
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return log_.matching("Stopping broadcast for ").size() == 2; }));
  EXPECT_FALSE(log_.matching("Dropping a broadcast on /local/secret").empty());

  // A broadcast made locally on a harvested SUBSCRIBE path is forwarded with a fresh id.
  send_broadcast(kLocalEventPath, nullptr, response_callback());
  const auto local = standin.wait_for([](const auto& e) { return e.message.path == kLocalEventPath; }, kWait);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->message.verb, Message::BROADCAST);
  EXPECT_TRUE(parse_updater_message_id(local->message.msg_id));
  for (const auto& sent : forwarded()) EXPECT_NE(sent.path, kStatePath) << "a service broadcast went back";
}

TEST_F(UpdaterProxyTest, OptionsWithAnotherPathIsAReplyWithoutId) {
  auto& standin = start_standin(never_ready());
  start_proxy();
  ASSERT_TRUE(standin.wait_for_count(2, kWait));
  for (const char* path : {"/x", ""}) {
    Message options = make_message(Message::OPTIONS, path);
    options.set_origin("upd");
    ASSERT_TRUE(send_envelope(standin, options));
  }
  ASSERT_TRUE(testing_support::WaitUntil([&] { return log_.matching("The message has no msg_id field!\n").size() == 2; }));
  EXPECT_FALSE(log_.contains(spdlog::level::info, "We are now clear to send messages...\n"));
}

// A byte-level fault of the service, and whether the proxy must drop the connection for it.
struct fault_case {
  const char* name;
  bytes raw;
  bool drops_connection;
  std::string error_line;
};

class UpdaterFaultTest : public UpdaterProxyTest, public ::testing::WithParamInterface<fault_case> {};

TEST_P(UpdaterFaultTest, ProxySurvivesAndStaysUsable) {
  const fault_case& c = GetParam();
  auto& standin = start_standin();
  start_proxy();
  ASSERT_TRUE(standin.wait_for_count(2, kWait));
  ASSERT_TRUE(standin.send_raw(c.raw));
  if (c.drops_connection) {
    ASSERT_TRUE(standin.wait_for_closed(1, kWait));
    ASSERT_TRUE(standin.wait_for_connections(2, kWait));
  }
  if (!c.error_line.empty()) {
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !log_.matching(c.error_line).empty(); })) << c.error_line;
  }
  const auto done = result_of(post(Message::SET, kStatusPath));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result_code(), Result::SUCCESS);
  EXPECT_EQ(standin.connections(), c.drops_connection ? 2 : 1);
}

bytes frame_of(const bytes& payload) { return standins::updater::frame(payload); }

bytes zero_type_length() { return frame_of(bytes{0, 0, 0, 0, 0, 0, 0, 1, 'x'}); }

INSTANTIATE_TEST_SUITE_P(
    Faults, UpdaterFaultTest,
    ::testing::Values(
        // A header that announces 2 GiB: refused without reading or allocating it.
        fault_case{"huge_header", bytes{0xFF, 0xFF, 0xFF, 0x7F}, true, ""},
        fault_case{"zero_type_length", zero_type_length(), true, ""},
        fault_case{"bad_protobuf", frame_of(standins::updater::tagged("protobuf", "\xff\xff\xff")), false,
                   "Failed to deserialize '3 bytes: \\xff\\xff\\xff'!\n"},
        fault_case{"empty_frame_then_good_data", frame_of(bytes{}), false, ""}),
    [](const ::testing::TestParamInfo<fault_case>& info) { return std::string(info.param.name); });

// A service that takes each connection and drops it at once: the proxy keeps coming back, and
// the request waiting meanwhile ends at its deadline.
TEST_F(UpdaterProxyTest, ServiceThatDropsEveryConnectionIsRetriedUntilTheDeadline) {
  service_options settings;
  settings.accept_then_close = true;
  auto& standin = start_standin(settings);
  start_proxy(fast(std::chrono::milliseconds(300)));
  const auto done = result_of(post(Message::SET, kStatusPath));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result_code(), Result::UNREACHABLE);
  EXPECT_TRUE(standin.wait_for_connections(3, kWait));
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(UpdaterProxyTest, ServiceRestartIsFollowedByAReconnect) {
  start_standin();
  start_proxy();
  ASSERT_TRUE(result_of(post(Message::SET, kStatusPath)));
  standin_.reset();  // the service goes away; the proxy keeps trying every 50 ms
  // Once an attempt has failed, the proxy knows the connection is gone and queues requests.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !log_.matching("Failed to establish the connection").empty(); }));
  const auto during = post(Message::SET, kStatusPath);
  EXPECT_FALSE(during->wait_for(100));
  auto& again = start_standin();
  const auto done = result_of(during);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result_code(), Result::SUCCESS);
  EXPECT_EQ(again.connections(), 1);
}

// Ready messages, requests, closes and expiries meeting on every thread at once; every request
// must end, and nothing may deadlock or touch freed memory (the sanitizers watch).
TEST_F(UpdaterProxyTest, StressOfReadyMessagesRequestsClosesAndExpiries) {
  service_options settings;
  settings.ready = service_options::ready_mode::never;
  settings.replies["/updates/channel"] = {reply::kind::never, 0, "", {}};
  auto& standin = start_standin(settings);
  start_proxy(fast(std::chrono::milliseconds(5)));
  ASSERT_TRUE(standin.wait_for_count(2, kWait));
  std::atomic<bool> done{false};
  std::thread chaos([&] {
    for (int i = 0; !done; ++i) {
      standin.announce_ready();
      if (i % 7 == 0) standin.close_connection();
      std::this_thread::yield();
    }
  });
  std::vector<std::shared_ptr<future_result>> futures;
  for (int i = 0; i < 300; ++i) {
    futures.push_back(post(i % 3 == 0 ? Message::REMOVE : Message::SET, i % 3 == 0 ? "/updates/channel" : kStatusPath));
  }
  for (const auto& future : futures) EXPECT_TRUE(result_of(future)) << "a request never ended";
  done = true;
  chaos.join();
}

TEST_F(UpdaterProxyTest, DestroyingTheProxyWithRequestsAndJobsPendingIsSafe) {
  auto& standin = start_standin(never_ready());
  start_proxy(fast(std::chrono::seconds(30)));
  ASSERT_TRUE(standin.wait_for_count(2, kWait));
  std::vector<std::shared_ptr<future_result>> futures;
  for (int i = 0; i < 20; ++i) futures.push_back(post(Message::SET, kStatusPath));
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return log_.matching("Queueing up message (proxy not connected yet): ").size() == 20; }));
  standin.close_connection();  // a reconnect job waits on the background queue
  router::instance()->perform_shutdown();
  started_ = false;
  std::weak_ptr<endpoint_updater_proxy> weak = proxy_;
  proxy_.reset();
  router::destroy();
  router::create("plugin_installer");  // TearDown destroys it again
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Destroying endpoint updater proxy for norrvale_velan_updater\n"));
}

}  // namespace
}  // namespace norv::router::testing
