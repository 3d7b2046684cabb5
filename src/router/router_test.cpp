/*
 * Drives the router through its public calls and checks how messages are routed, answered, held
 * back and cancelled. A test on the fixture usually declares routes on a test_endpoint, calls
 * start(), then blocks on the future from post_message or waits on a completions collector filled
 * by callbacks. Handlers can run on other threads, so what they share with the test is locked or
 * counted. TearDown destroys the router after the test body's locals are gone, so a test must wait
 * for handlers that capture those locals before it returns. The last test runs without the fixture
 * because it needs to begin with no router.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "router/future_result.h"
#include "router/message_queue_impl.h"
#include "router/router_test_support.h"
#include "testing/log_capture.h"

namespace norv::router::testing {
namespace {

// Blocks until the answer is there, so call it after start(): a message posted earlier is held
// back, and the calling thread would wait for a start-up it has yet to run. The by-value parameter
// gives post_message an object of its own, because posting can write a result into the message and
// a message with a result code is refused the next time.
std::shared_ptr<request> posted(Message message) { return post_message(message, nullptr)->get(); }

TEST_F(RouterTest, RefusesSubscribeUnsubscribeAndFilledResults) {
  add_endpoint("ep", [](test_endpoint& ep) { ep.register_set("/p", completing()); });
  start();
  struct refused_case {
    Message message;
    const char* log_text;
  };
  Message with_result = make_message(Message::SET, "/p");
  // Even a SUCCESS code makes the message invalid; it is the presence of a code that counts, not
  // its value.
  with_result.mutable_result()->set_code(Result::SUCCESS);
  const refused_case cases[] = {
      {make_message(Message::SUBSCRIBE, "/p"), "It is NOT valid to send a message with verb 'SUBSCRIBE'"},
      {make_message(Message::UNSUBSCRIBE, "/p"), "It is NOT valid to send a message with verb 'UNSUBSCRIBE'"},
      {with_result, "which has the RESULT already filled in"},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    auto answer = posted(c.message);
    EXPECT_EQ(answer->result_code(), Result::INVALID_ARG);
    EXPECT_EQ(answer->result_what(), "message invalid!");
    completions sent;
    facade().send_message(c.message, sent.callback());
    EXPECT_EQ(sent.count(), 0);  // dropped at once, never queued
    // One match comes from the post and one from the send. The capture is opened anew for each
    // case, so the counts do not add up over the loop.
    EXPECT_EQ(log.matching(c.log_text).size(), 2u);
    EXPECT_EQ(log.matching("Trying to send invalid message! - not sending it.").size(), 2u);
  }

  // A result text alone does not count.
  Message text_only = make_message(Message::SET, "/p");
  text_only.mutable_result()->set_what("left over");
  EXPECT_TRUE(posted(text_only)->is_success());
}

TEST_F(RouterTest, FillsAnEmptyOriginAndKeepsAGivenOne) {
  add_endpoint("ep", [](test_endpoint& ep) { ep.register_get("/who", completing()); });
  start();
  // The expected name is the one SetUp passes to router::create.
  EXPECT_EQ(posted(make_message(Message::GET, "/who"))->message()->origin(), "plugin_installer");
  Message from_elsewhere = make_message(Message::GET, "/who");
  from_elsewhere.set_origin("updater");
  EXPECT_EQ(posted(from_elsewhere)->message()->origin(), "updater");
}

TEST_F(RouterTest, GetAndSetReachOnlyTheFirstRegisteredHandler) {
  journal calls;
  add_endpoint("first", [&calls](test_endpoint& ep) {
    ep.register_get("/value", completing(&calls, "first GET"));
    ep.register_set("/value", completing(&calls, "first SET"));
  });
  add_endpoint("second", [&calls](test_endpoint& ep) {
    ep.register_get("/value", completing(&calls, "second GET"));
    ep.register_set("/value", completing(&calls, "second SET"));
  });
  start();
  EXPECT_TRUE(posted(make_message(Message::GET, "/value"))->is_success());
  EXPECT_TRUE(posted(make_message(Message::SET, "/value"))->is_success());
  completions sent;
  facade().send_message(make_message(Message::GET, "/value"), sent.callback());
  // send_message does not hand back a future, so the journal may be read only once the callback
  // has come.
  ASSERT_TRUE(sent.wait_for(1));
  // The exact comparison also proves that the second endpoint was not called: GET, SET and GET
  // give three entries, and a call to the second handler would add a fourth or replace one. The
  // order is fixed because the test waits for one answer before it sends the next message.
  EXPECT_EQ(calls.entries(), (std::vector<std::string>{"first GET", "first SET", "first GET"}));
}

TEST_F(RouterTest, APostOntoABusyQueueWaitsBehindItAndDumpsTheQueue) {
  std::mutex taken_lock;
  std::vector<std::shared_ptr<request>> taken;
  testing_support::EventCount takes;
  auto endpoint = add_endpoint("ep", [&](test_endpoint& ep) {
    ep.register_set("/slow", [&](const std::shared_ptr<request>& r) {
      {
        std::lock_guard guard(taken_lock);
        taken.push_back(r);
      }
      // Counted after the request is stored, so that WaitFor(n) returning means that taken holds n
      // entries. The other way round, taken_at could throw.
      takes.Add();
      // Deferring leaves the request unfinished after the handler returns, which keeps the queue
      // busy until the test itself calls complete().
      return r->defer();
    });
  });
  start();
  const auto taken_at = [&](std::size_t i) {
    std::lock_guard guard(taken_lock);
    return taken.at(i);
  };
  auto first = post_message("/slow", nullptr);
  ASSERT_TRUE(takes.WaitFor(1));
  const auto held = taken_at(0)->describe();

  std::vector<std::string> dump;
  {
    // Opened once the first request is being processed, so the first request's own push is not in
    // the records.
    testing_support::LogCapture log;
    auto second = post_message("/slow", nullptr);
    const auto queued = endpoint->get_message_queue()->queued_snapshot();
    ASSERT_EQ(queued.size(), 1u);
    const auto waiting = queued.front()->describe();
    for (const auto& record : log.records()) {
      // The filter compares full function names. Renaming one of these functions, or moving it to
      // another class, drops its lines from the dump and fails the comparison below.
      if (record.function == "norv::router::message_queue_impl::push_request" ||
          record.function == "norv::router::message_queue_impl::log_busy_dump" ||
          record.function == "norv::router::router_impl::push_through") {
        EXPECT_EQ(record.level, spdlog::level::info) << record.text;
        dump.push_back(record.text);
      }
    }
    // Pending and current both name the first request, which is deferred, while the second appears
    // as pushed and queued.
    EXPECT_EQ(dump, (std::vector<std::string>{
                        "pushing request " + waiting + " onto ep\n",
                        " processing is active for ep:\n",
                        "  pending " + held + "\n",
                        "  current " + held + "\n",
                        "Q(ep): queued size 1\n",
                        "  queued " + waiting + "\n",
                        "Queue ep busy processing other job\n",
                        "  Pending: " + held + "\n",
                    }));

    taken_at(0)->complete();
    ASSERT_TRUE(takes.WaitFor(2));  // the queue goes on once the first one completes
    taken_at(1)->complete();
    EXPECT_TRUE(second->get()->is_success());
  }
  EXPECT_TRUE(first->get()->is_success());
}

TEST_F(RouterTest, BroadcastReachesEverySubscriberAndCallsBackPerRecipient) {
  testing_support::EventCount handled;
  const auto subscriber = [&handled](test_endpoint& ep) {
    ep.register_subscription("/news", [&handled](const std::shared_ptr<request>& r) {
      handled.Add();
      return r->complete();
    });
  };
  add_endpoint("a", subscriber);
  add_endpoint("b", subscriber);
  add_endpoint("c", subscriber);
  start();
  completions sent;
  send_broadcast("/news", nullptr, sent.callback());
  ASSERT_TRUE(sent.wait_for(3));
  ASSERT_TRUE(handled.WaitFor(3));
  for (const auto& r : sent.received()) EXPECT_TRUE(r->is_success());
  EXPECT_EQ(handled.Count(), 3);
  // A future shared by the three requests keeps the first result.
  testing_support::LogCapture log;
  Message news = make_message(Message::BROADCAST, "/news");
  // Three requests share this future. The first to complete sets it and the other two log a
  // refusal, hence two matches.
  auto future = post_message(news, nullptr);
  EXPECT_TRUE(future->get()->is_success());
  // get() returns with the first result while the other two recipients may still be running, so
  // their log lines have to be waited for.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&log] { return log.matching("trying to set result to a future_result twice").size() == 2; }));
  // The counter is not reset between the broadcasts: three calls from the first and three from
  // this one make six.
  ASSERT_TRUE(handled.WaitFor(6));  // no subscriber is left running when the test ends
}

TEST_F(RouterTest, UnroutableMessagesAreAnsweredWithTheirCodes) {
  add_endpoint("ep", [](test_endpoint& ep) {
    ep.register_get("/only-get", completing());
    // Declares the broadcast without subscribing to it. With nobody to receive it, the path counts
    // as not found, whereas a path that has a handler for another verb gives INVALID_ARG.
    ep.register_broadcast("/declared", std::make_shared<Message>());
  });
  start();
  struct unroutable_case {
    Message message;
    Result::Code code;
    std::string what;
  };
  const unroutable_case cases[] = {
      {make_message(Message::GET, "/nowhere"), Result::NO_SUCH_PATH, "message path '/nowhere' not found."},
      {make_message(Message::BROADCAST, "/only-get"), Result::INVALID_ARG,
       "no handler for 'BROADCAST /only-get'."},
      {make_message(Message::OPTIONS, "/only-get"), Result::INVALID_ARG,
       "no handler for 'OPTIONS /only-get'."},
      {make_message(Message::BROADCAST, "/declared"), Result::NO_SUCH_PATH,
       "message path '/declared' not found."},
  };
  for (const auto& c : cases) {
    auto answer = posted(c.message);
    EXPECT_EQ(answer->result_code(), c.code) << c.what;
    EXPECT_EQ(answer->result_what(), c.what);
    completions sent;
    facade().send_message(c.message, sent.callback());
    // Unlike a message refused as invalid, an unroutable one does reach its callback, with the
    // same text as the future gets.
    ASSERT_TRUE(sent.wait_for(1));
    EXPECT_EQ(sent.received()[0]->result_what(), c.what);
  }
}

TEST_F(RouterTest, MessagesBeforeStartUpAreDeliveredAfterItInArrivalOrder) {
  journal calls;
  add_endpoint("ep", [&calls](test_endpoint& ep) {
    ep.register_set("/one", completing(&calls, "one"));
    ep.register_set("/two", completing(&calls, "two"));
  });
  testing_support::LogCapture log;
  auto first = post_message("/one", nullptr);
  completions sent;
  facade().send_message(make_message(Message::SET, "/two"), sent.callback());
  auto third = post_message("/one", nullptr);
  EXPECT_FALSE(first->is_ready());
  EXPECT_EQ(log.matching("is being held back until we're done with startup").size(), 3u);

  start();
  EXPECT_TRUE(first->get()->is_success());
  EXPECT_TRUE(third->get()->is_success());
  ASSERT_TRUE(sent.wait_for(1));
  EXPECT_EQ(calls.entries(), (std::vector<std::string>{"one", "two", "one"}));
  // The path is part of the searched text, so the two posts to /one match and the send to /two
  // does not.
  EXPECT_EQ(log.matching("Sending delayed message to >/one<").size(), 2u);

  facade().perform_shutdown();
  auto late = post_message("/one", nullptr)->get();
  EXPECT_EQ(late->result_code(), Result::CANCELLED);
  EXPECT_EQ(late->result_what(), "system is shutting down.");
}

TEST_F(RouterTest, MessagesHeldByARouterThatNeverStartsAreCancelled) {
  auto held = post_message("/anything", nullptr);
  completions sent;
  // No endpoint is registered, yet the answer is CANCELLED and not NO_SUCH_PATH: a held message
  // has not been looked up when the router goes.
  facade().send_message(make_message(Message::SET, "/anything"), sent.callback());
  router::destroy();
  ASSERT_TRUE(held->wait_for(20000));
  EXPECT_EQ(held->get()->result_code(), Result::CANCELLED);
  // The callback queue drains its jobs when the router drops it, so the sender heard of it.
  ASSERT_EQ(sent.count(), 1);
  EXPECT_EQ(sent.received()[0]->result_what(), "system is shutting down.");
}

TEST_F(RouterTest, RouteListingIsSortedAndNamesPayloadsAndOwners) {
  add_endpoint("ep", [](test_endpoint& ep) {
    ep.register_set("/b", completing(), std::make_shared<norv::protocol::RegistrationTokens>());
    ep.register_set("/a", completing());
    ep.register_broadcast("/event", std::make_shared<norv::protocol::RegistrationTokens>());
  });
  start();
  auto answer = posted(make_message(Message::GET, "/routes"));
  norv::protocol::Routes routes;
  answer->unpack_payload_or_throw(routes);
  std::vector<std::string> listed;
  for (const auto& r : routes.route()) {
    listed.push_back(norv::protocol::Message_Verb_Name(r.verb()) + " " + r.path() + " " + r.payload() + " " +
                     r.endpoint());
  }
  // Verbs are grouped before paths are compared, which puts /routes ahead of /a, and the groups
  // are not in alphabetical order, as BROADCAST comes last. /a precedes /b although it was
  // registered later. A missing payload or owner leaves an empty field, seen as the double space
  // after /a and the trailing space after the broadcast.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "GET /routes norv.protocol.Routes router",
                        "SET /a  ep",
                        "SET /b norv.protocol.RegistrationTokens ep",
                        "BROADCAST /event norv.protocol.RegistrationTokens ",
                    }));
  EXPECT_NE(routes.route(0).example_json().find("\"route\": []"), std::string::npos)
      << routes.route(0).example_json();
}

// Senders keep posting to a route while it is unregistered. The request being served when the
// route goes is cancelled while its handler still reads it; the handler's view of its request
// must not be the envelope that the cancellation writes (ThreadSanitizer checks the reads after
// `serving` against that write). Every request is answered exactly once, whichever way it ends.
TEST_F(RouterTest, SendersRacingARoutesUnregistrationAreEachAnsweredOnce) {
  testing_support::EventCount serving;
  gate route_gone;
  const auto endpoint = add_endpoint("ep", [&serving, &route_gone](test_endpoint& ep) {
    ep.register_set("/busy", [&serving, &route_gone](const std::shared_ptr<request>& r) {
      const auto seen = r->message();
      serving.Add();
      // This copy is made after the signal, so it can overlap with the cancellation on the test's
      // thread.
      const Message read_while_cancelled = *seen;
      EXPECT_TRUE(route_gone.wait());
      EXPECT_EQ(read_while_cancelled.path(), "/busy");
      return r->complete();
    });
  });
  start();

  constexpr int kSenders = 4;
  constexpr int kEach = 25;
  completions answered;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([this, &answered] {
      for (int i = 0; i < kEach; ++i)
        facade().send_message(make_message(Message::SET, "/busy"), answered.callback());
    });
  }
  ASSERT_TRUE(serving.WaitFor(1));
  const auto queue = std::static_pointer_cast<message_queue_impl>(endpoint->get_message_queue());
  // Must come before the gate opens. The handler is still held inside its request, so that request
  // is cancelled while being served; opening first could let it finish with SUCCESS and leave
  // nothing cancelled.
  queue->unregister_all();
  route_gone.open();
  for (auto& sender : senders) sender.join();

  ASSERT_TRUE(answered.wait_for(kSenders * kEach));
  // A cancelled request can be answered while its handler is still running, so having the answers
  // is not enough. The handler uses serving and route_gone, which end with this test.
  ASSERT_TRUE(queue->wait_until_idle_for(testing_support::kGenerousWait));
  std::set<std::int64_t> ids;
  int cancelled = 0;
  for (const auto& r : answered.received()) {
    ids.insert(r->id());
    const auto code = r->result_code();
    EXPECT_TRUE(code == Result::SUCCESS || code == Result::CANCELLED || code == Result::NO_SUCH_PATH) << code;
    cancelled += code == Result::CANCELLED ? 1 : 0;
  }
  EXPECT_EQ(answered.received().size(), static_cast<std::size_t>(kSenders * kEach));
  // The total of 4 * 25 = 100 rules out a surplus answer, and 100 distinct ids rule out one
  // request answered twice in place of another that was lost.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSenders * kEach));
  EXPECT_GE(cancelled, 1);  // at least the one being served when the route went
}

// Every subscriber of a broadcast reads the one envelope the router made of the message, whether
// the broadcast was routed at once or held back until start-up: none gets a copy of its own.
TEST_F(RouterTest, SubscribersOfABroadcastShareItsEnvelope) {
  std::mutex mutex;
  std::vector<std::shared_ptr<const Message>> seen;
  testing_support::EventCount served;
  const auto subscribe_twice = [&](test_endpoint& ep) {
    for (int i = 0; i < 2; ++i) {
      ep.register_subscription("/news", [&](const std::shared_ptr<request>& r) {
        {
          std::lock_guard lock(mutex);
          // Keeping the pointer holds the envelope alive, so equal payload addresses below mean
          // one shared buffer and not memory that was freed and used again.
          seen.push_back(r->message());
        }
        served.Add();
        return r->complete();
      });
    }
  };
  add_endpoint("first", subscribe_twice);
  add_endpoint("second", subscribe_twice);
  norv::protocol::RegistrationTokens news;
  for (std::uint32_t t = 0; t < 1000; ++t) news.add_tokens(t);
  Message early = make_message(Message::BROADCAST, "/news");
  const auto held_back = post_message(early, &news);  // routed with its future at start-up
  start();
  // Two endpoints with two subscriptions make four calls per broadcast. Waiting here puts the
  // first broadcast at indices 0 to 3 and the second at 4 to 7.
  ASSERT_TRUE(served.WaitFor(4));
  send_broadcast("/news", &news, nullptr);
  ASSERT_TRUE(served.WaitFor(8));

  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 8u);
  // Compares within a broadcast only: entries 1 to 3 with 0, then 5 to 7 with 4. The two
  // broadcasts are separate messages and need not share anything.
  for (std::size_t first : {0u, 4u}) {
    for (std::size_t i = first + 1; i < first + 4; ++i)
      EXPECT_EQ(seen[i]->payload().value().data(), seen[first]->payload().value().data()) << i;
  }
}

TEST(RouterAbsent, PostIsAnsweredAtOnceAndTheMessageKeepsTheResult) {
  // Holds only if earlier tests in the process have destroyed their routers.
  ASSERT_EQ(router::instance(), nullptr);
  testing_support::LogCapture log;
  Message message = make_message(Message::SET, "/status");
  auto future = post_message(message, nullptr);
  ASSERT_TRUE(future->is_ready());
  EXPECT_EQ(future->get()->result_code(), Result::NOT_READY);
  EXPECT_EQ(message.result().what(), "Router isn't valid");
  EXPECT_EQ(log.matching("Router isn't valid. Path: /status.").size(), 1u);

  completions sent;
  send_broadcast("/news", nullptr, sent.callback());
  register_endpoint(nullptr);
  EXPECT_EQ(sent.count(), 0);
  // The newline in the searched text leaves out the record of the post above, which goes on with
  // the path after the full stop.
  EXPECT_EQ(log.matching("Router isn't valid.\n").size(), 1u);

  // Once a router exists, the same message object is refused: it carries a result.
  router::create("plugin_installer");
  EXPECT_EQ(post_message(message, nullptr)->get()->result_what(), "message invalid!");
  // There is no TearDown here, and a router left behind would break the precondition at the top if
  // this test were repeated.
  router::destroy();
}

}  // namespace
}  // namespace norv::router::testing
