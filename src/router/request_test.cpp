#include "router/request_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "router/callback_queue.h"
#include "router/future_result_impl.h"
#include "router/router_test_support.h"
#include "router/router_watchdog.h"
#include "testing/log_capture.h"

namespace norv::router::testing {
namespace {

std::shared_ptr<request_impl> open_request(const std::string& path = "/r", response_callback callback = {}) {
  return request_impl::make_request(path, request_handler(), std::move(callback));
}

google::protobuf::Any packed_tokens(std::uint32_t token) {
  norv::protocol::RegistrationTokens tokens;
  tokens.add_tokens(token);
  google::protobuf::Any any;
  any.PackFrom(tokens);
  return any;
}

TEST(Request, DescribesItselfWithIdVerbAndPath) {
  auto a = open_request("/first");
  auto b = open_request("/second");
  EXPECT_EQ(b->id(), a->id() + 1);
  Message get = make_message(Message::GET, "/routes");
  auto r = request_impl::make_request(nullptr, get, response_callback());
  EXPECT_EQ(r->describe(), "[" + std::to_string(r->id()) + " - GET /routes]");
  EXPECT_TRUE(r->is_get());
  EXPECT_EQ(r->registration_token(), 0u);
}

// The description reads like the printf text "[%lld - %s %s]" of the id, the verb's name and the
// path: a verb without a name leaves its place empty, and a path ends at its first NUL.
TEST(Request, DescriptionsOfOddVerbsAndPaths) {
  struct Case {
    int verb;
    std::string path, expected_tail;
  } cases[] = {
      {Message::BROADCAST, "/status", " - BROADCAST /status]"},
      {77, "/unknown-verb", " -  /unknown-verb]"},
      {Message::SET, std::string("/cut\0after", 11), " - SET /cut]"},
      {Message::GET, "", " - GET ]"},
  };
  for (const auto& c : cases) {
    Message message = make_message(Message::GET, c.path);
    message.set_verb(static_cast<Message::Verb>(c.verb));
    auto r = request_impl::make_request(nullptr, message, response_callback());
    EXPECT_EQ(r->describe(), "[" + std::to_string(r->id()) + c.expected_tail) << c.verb;
  }
}

TEST(Request, ASecondCompletionIsRefusedAndChangesNothing) {
  testing_support::LogCapture log;
  auto r = open_request();
  norv::protocol::RegistrationTokens first;
  first.add_tokens(1);
  EXPECT_EQ(r->complete_with_payload(first), request::status::completed);

  Message other_answer;
  other_answer.mutable_result()->set_code(Result::FAULTED);
  *other_answer.mutable_payload() = packed_tokens(2);
  r->complete_from_message(other_answer);
  r->complete_with_error(Result::CANCELLED, "late cancel");  // silently ignored

  EXPECT_TRUE(r->is_success());
  norv::protocol::RegistrationTokens read;
  r->unpack_payload_or_throw(read);
  EXPECT_EQ(read.tokens(0), 1u);
  const auto warnings = log.matching("has completed already (code 0x00000001)");
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(log.matching("late cancel").empty());
}

TEST(Request, InvalidCompletionsLeaveTheRequestOpen) {
  testing_support::LogCapture log;
  auto r = open_request();
  r->complete_with_error(Result::INVALID, "nothing");
  r->complete_from_message(Message());  // an answer without a result reads as INVALID
  EXPECT_FALSE(r->is_completed());
  EXPECT_EQ(log.matching("Cannot complete with code INVALID!").size(), 2u);
  r->complete();
  EXPECT_TRUE(r->is_success());
}

TEST(Request, CompletingACancelledRequestOnlyLogs) {
  testing_support::LogCapture log;
  auto r = open_request();
  r->complete_with_error(Result::CANCELLED, "endpoint was unregistered.");
  r->complete();
  EXPECT_EQ(r->result_code(), Result::CANCELLED);
  EXPECT_EQ(log.matching("Router::completing cancelled request").size(), 1u);
}

TEST(Request, UnpackingRefusesFailedRequestsAndOtherTypes) {
  auto failed = open_request("/failed");
  Message broken;
  *broken.mutable_payload() = packed_tokens(5);
  broken.mutable_result()->set_code(Result::FAULTED);
  broken.mutable_result()->set_what("broken");
  failed->complete_from_message(broken);
  norv::protocol::RegistrationTokens tokens;
  EXPECT_FALSE(failed->unpack_payload(tokens));
  try {
    failed->unpack_payload_or_throw(tokens);
    ADD_FAILURE() << "no exception";
  } catch (const request_unpack_exception& e) {
    EXPECT_STREQ(e.what(), "Request status is not OK! /failed");
  }

  Message tokens_sent = make_message(Message::SET, "/r");
  *tokens_sent.mutable_payload() = packed_tokens(5);
  auto other_type = request_impl::make_request(nullptr, tokens_sent, response_callback());
  norv::protocol::Routes routes;
  try {
    other_type->unpack_payload_or_throw(routes);
    ADD_FAILURE() << "no exception";
  } catch (const request_unpack_exception& e) {
    EXPECT_STREQ(e.what(), "Wrong payload format!");
  }
  EXPECT_TRUE(other_type->unpack_payload(tokens));
}

// An envelope with a payload large enough that a copy of it would show.
Message large_envelope(const std::string& path) {
  Message sent = make_message(Message::SET, path);
  sent.mutable_payload()->set_type_url("type.googleapis.com/norv.test.Bytes");
  sent.mutable_payload()->set_value(std::string(1 << 20, 'x'));
  return sent;
}

// Reading a request's envelope copies nothing: the reads before the completion share the sent
// envelope, the reads after it the answered one, and a snapshot taken before the completion still
// shows what was sent.
TEST(Request, ReadsOfTheEnvelopeShareItsPayload) {
  const Message sent = large_envelope("/large");
  auto r = request_impl::make_request(nullptr, sent, response_callback());
  const auto first = r->message();
  const auto second = r->message();
  EXPECT_EQ(first->payload().value().data(), second->payload().value().data());

  norv::protocol::RegistrationTokens reply;
  reply.add_tokens(9);
  r->complete_with_payload(reply);
  const auto answered = r->message();
  EXPECT_EQ(answered->payload().value().data(), r->message()->payload().value().data());
  EXPECT_EQ(answered->result().code(), Result::SUCCESS);
  EXPECT_EQ(first->result().code(), Result::INVALID);
  EXPECT_EQ(first->payload().value(), sent.payload().value());
}

// A completion writes the result and, when it brings one, the payload; everything else in the
// envelope stays as sent (a field this build does not know too), whether the completion wrote the
// envelope itself or, because a reader held it, put an answered envelope in its place.
TEST(Request, TheAnsweredEnvelopeKeepsTheSentAddressing) {
  ASSERT_EQ(Message::descriptor()->field_count(), 6)
      << "a new envelope field must reach the answered envelope";
  Message sent = make_message(Message::BROADCAST, "/addressed");
  sent.set_msg_id("41");
  sent.set_origin("updater");
  *sent.mutable_payload() = packed_tokens(5);
  Message::GetReflection()->MutableUnknownFields(&sent)->AddVarint(99, 12345);

  norv::protocol::RegistrationTokens reply;
  reply.add_tokens(9);
  Message answer;
  *answer.mutable_payload() = packed_tokens(9);
  answer.mutable_result()->set_code(Result::SUCCESS);
  auto answered_elsewhere = open_request("/elsewhere");
  answered_elsewhere->complete_with_payload(reply);

  struct Case {
    const char* completion;
    std::function<void(request_impl&)> complete;
    Result::Code code;
    std::string what;
    std::uint32_t token;  // of the payload afterwards
  } cases[] = {
      {"complete", [](request_impl& r) { r.complete(); }, Result::SUCCESS, "", 5},
      {"complete_with_error", [](request_impl& r) { r.complete_with_error(Result::FAULTED, "broken"); },
       Result::FAULTED, "broken", 5},
      {"complete_with_payload", [&](request_impl& r) { r.complete_with_payload(reply); }, Result::SUCCESS, "",
       9},
      {"complete_from_message", [&](request_impl& r) { r.complete_from_message(answer); }, Result::SUCCESS,
       "", 9},
      {"complete_from_request", [&](request_impl& r) { r.complete_from_request(answered_elsewhere); },
       Result::SUCCESS, "", 9},
  };
  for (const bool held : {false, true}) {
    for (const auto& c : cases) {
      const std::string label = std::string(c.completion) + (held ? ", envelope held" : "");
      auto r = request_impl::make_request(nullptr, sent, response_callback());
      const auto before = held ? r->message() : nullptr;
      c.complete(*r);
      const auto got = r->message();
      EXPECT_EQ(got->msg_id(), "41") << label;
      EXPECT_EQ(got->verb(), Message::BROADCAST) << label;
      EXPECT_EQ(got->path(), "/addressed") << label;
      EXPECT_EQ(got->origin(), "updater") << label;
      const auto& unknown = Message::GetReflection()->GetUnknownFields(*got);
      ASSERT_EQ(unknown.field_count(), 1) << label;
      EXPECT_EQ(unknown.field(0).number(), 99) << label;
      EXPECT_EQ(unknown.field(0).varint(), 12345u) << label;
      EXPECT_EQ(got->result().code(), c.code) << label;
      EXPECT_EQ(got->result().what(), c.what) << label;
      norv::protocol::RegistrationTokens tokens;
      ASSERT_TRUE(got->payload().UnpackTo(&tokens)) << label;
      EXPECT_EQ(tokens.tokens(0), c.token) << label;
      if (before) {
        EXPECT_NE(before, got) << label;
        EXPECT_EQ(before->SerializeAsString(), sent.SerializeAsString()) << label;
      }
    }
  }
}

// Readers read the request, and hold what `message` gave them, while the completion writes the
// answer: each envelope a reader got is whole (sent result and payload, or answered ones) and does
// not change afterwards. The readers hold the envelope from before the completion, or first ask
// for it while the completion runs. (ThreadSanitizer checks the reads against the writes.)
TEST(Request, ReadersKeepTheirEnvelopeWhileTheCompletionWritesTheAnswer) {
  const Message sent = large_envelope("/watched");
  norv::protocol::RegistrationTokens reply;
  reply.add_tokens(7);
  const auto is_sent = [&sent](const Message& m) {
    return m.result().code() == Result::INVALID && m.payload().value() == sent.payload().value();
  };
  const auto is_answer = [](const Message& m) {
    norv::protocol::RegistrationTokens tokens;
    return m.result().code() == Result::SUCCESS && m.payload().UnpackTo(&tokens) && tokens.tokens(0) == 7u;
  };

  for (const bool held_before : {true, false}) {
    auto r = request_impl::make_request(nullptr, sent, response_callback());
    constexpr int kReaders = 4;
    testing_support::EventCount reading;
    gate answered;
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&] {
        std::vector<std::shared_ptr<const Message>> seen;
        if (held_before) seen.push_back(r->message());
        reading.Add();
        for (int n = 0; n < 50; ++n) {  // while the completion runs
          seen.push_back(r->message());
          EXPECT_TRUE(is_sent(*seen.back()) || is_answer(*seen.back())) << held_before;
          EXPECT_FALSE(r->describe().empty());
          norv::protocol::RegistrationTokens tokens;
          if (r->unpack_payload(tokens)) {
            EXPECT_EQ(tokens.tokens(0), 7u);
          }
        }
        ASSERT_TRUE(answered.wait());
        if (held_before) {
          EXPECT_TRUE(is_sent(*seen.front()));
        }
        for (const auto& envelope : seen)
          EXPECT_TRUE(is_sent(*envelope) || is_answer(*envelope)) << held_before;
        EXPECT_TRUE(is_answer(*r->message())) << held_before;
      });
    }
    EXPECT_TRUE(reading.WaitFor(kReaders));
    r->complete_with_payload(reply);
    answered.open();
    for (auto& reader : readers) reader.join();
  }
}

// Many threads complete one request at once: exactly one wins, and the callback and the future
// each hear of it once.
TEST_F(RouterTest, CompletionHappensExactlyOnceUnderRaces) {
  constexpr int racers = 16;
  for (int round = 0; round < 20; ++round) {
    completions delivered;
    auto future = std::make_shared<future_result_impl>();
    auto r = open_request("/race", delivered.callback());
    r->set_future(future);
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; ++i) {
      threads.emplace_back([r, i] {
        if (i % 2) {
          r->complete_with_error(Result::FAULTED, "racer " + std::to_string(i));
        } else {
          norv::protocol::RegistrationTokens payload;
          payload.add_tokens(static_cast<std::uint32_t>(i));
          r->complete_with_payload(payload);
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(delivered.wait_for(1));
    ASSERT_TRUE(future->is_ready());
    EXPECT_EQ(future->get(), r);
    // The winner's result and payload belong together.
    norv::protocol::RegistrationTokens payload;
    if (r->is_success()) {
      ASSERT_TRUE(r->unpack_payload(payload));
      EXPECT_EQ(payload.tokens(0) % 2, 0u);
    } else {
      EXPECT_EQ(r->result_what().rfind("racer ", 0), 0u);
      EXPECT_EQ(r->response_payload().type_url(), "");
    }
    // Every callback job has run once the queue has run one posted after them.
    testing_support::EventCount drained;
    auto marker = open_request("/marker", [&drained](const std::shared_ptr<request>&) { drained.Add(); });
    marker->complete();
    ASSERT_TRUE(drained.WaitFor(1));
    EXPECT_EQ(delivered.count(), 1);
  }
}

TEST(FutureResult, WaitsAndKeepsTheFirstResult) {
  testing_support::LogCapture log;
  future_result_impl future;
  EXPECT_FALSE(future.is_ready());
  EXPECT_FALSE(future.wait_for(0));
  EXPECT_FALSE(future.wait_for(-5));
  EXPECT_FALSE(future.wait_for(1));
  auto first = open_request();
  auto second = open_request();
  std::thread setter([&] { future.set_result(first); });
  EXPECT_EQ(future.get(), first);
  setter.join();
  future.set_result(second);
  EXPECT_EQ(future.get(), first);
  EXPECT_TRUE(future.wait_for(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(log.matching("trying to set result to a future_result twice").size(), 1u);
}

TEST_F(RouterTest, CallbackRunsOnceAndSurvivesAnUnpackFailure) {
  testing_support::LogCapture log;
  testing_support::EventCount calls;
  auto r = open_request("/cb", [&calls](const std::shared_ptr<request>& done) {
    calls.Add();
    norv::protocol::Routes routes;
    done->unpack_payload_or_throw(routes);  // fails: no payload of that type
  });
  r->complete();
  r->complete();
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_TRUE(testing_support::WaitUntil(
      [&log] { return !log.matching("Callback failed to unpack payload: Wrong payload format!").empty(); }));
  EXPECT_EQ(calls.Count(), 1);
}

TEST(RouterWatchdog, ReportsAMarkedRequestOnceAtTheSecondAlarm) {
  testing_support::LogCapture log;
  router_watchdog watchdog(3600 * 1000);  // alarms are driven by the test
  auto stays_open = open_request("/slow");
  auto completes = open_request("/quick");
  watchdog.add_request(stays_open);
  watchdog.add_request(stays_open);
  watchdog.add_request(completes);
  EXPECT_EQ(watchdog.watched_count(), 2u);
  watchdog.on_alarm();  // the marks are now one period old
  EXPECT_TRUE(log.matching("has not completed in a looooong time!").empty());
  watchdog.remove_request(completes);
  watchdog.on_alarm();
  const auto reports = log.matching("has not completed in a looooong time!");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text,
            "Request " + stays_open->describe() + " has not completed in a looooong time!\n");
  EXPECT_EQ(watchdog.watched_count(), 0u);
  watchdog.on_alarm();
  watchdog.on_alarm();
  EXPECT_EQ(log.matching("looooong").size(), 1u);
  watchdog.shut_down();
  watchdog.add_request(stays_open);
  watchdog.shut_down();
  EXPECT_EQ(watchdog.watched_count(), 0u);
}

TEST_F(RouterTest, ACallbackRefusedByAFullCallbackQueueRunsOnTheCompletingThread) {
  // Hold the queue's four threads, fill its waiting room, then complete a request.
  gate hold;
  testing_support::EventCount holding;
  testing_support::EventCount let_go;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(callback_queue::post([&](bool) {
      holding.Add();
      hold.wait();
      let_go.Add();
    }));
  }
  ASSERT_TRUE(holding.WaitFor(4));
  for (std::uint64_t i = 0; i < callback_queue::waiting_limit; ++i)
    ASSERT_TRUE(callback_queue::post([](bool) {}));

  std::thread::id ran_on;
  testing_support::EventCount calls;
  auto r = open_request("/full", [&](const std::shared_ptr<request>&) {
    ran_on = std::this_thread::get_id();
    calls.Add();
  });
  r->complete();
  const bool called = calls.WaitFor(1, std::chrono::seconds(5));
  hold.open();
  ASSERT_TRUE(let_go.WaitFor(4));  // the holders are done with the gate before it goes
  ASSERT_TRUE(called);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Calls back into a watchdog from a helper thread when destroyed, and notes whether the call got
// through in time: it cannot while the destroying thread holds the watchdog's lock.
struct watchdog_probe {
  router_watchdog& watchdog;
  std::vector<std::thread>& helpers;
  std::atomic<int>& answered;
  ~watchdog_probe() {
    auto done = std::make_shared<testing_support::EventCount>();
    helpers.emplace_back([this_watchdog = &watchdog, done] {
      this_watchdog->watched_count();
      done->Add();
    });
    if (done->WaitFor(1, std::chrono::seconds(5))) ++answered;
  }
};

TEST(RouterWatchdog, WhatItLetsGoIsReleasedOutsideItsLock) {
  // The watchdog can hold the last reference to an abandoned request, and so to whatever its
  // callback owns; that may come back to the watchdog (a completion unwatches its request).
  router_watchdog watchdog(3600 * 1000);
  std::vector<std::thread> helpers;
  std::atomic<int> answered{0};
  for (const bool by_shut_down : {false, true}) {
    auto probe = std::make_shared<watchdog_probe>(watchdog, helpers, answered);
    auto abandoned = open_request("/abandoned", [probe](const std::shared_ptr<request>&) {});
    probe.reset();
    watchdog.add_request(abandoned);
    abandoned.reset();
    if (by_shut_down) {
      watchdog.shut_down();
    } else {
      watchdog.on_alarm();
      watchdog.on_alarm();  // reported and let go
    }
  }
  for (auto& helper : helpers) helper.join();
  EXPECT_EQ(answered.load(), 2);
}

TEST_F(RouterTest, ARequestWatchedThroughTheFacadeLeavesTheWatchdogWhenCompleted) {
  for (const bool cancelled_first : {false, true}) {
    auto r = open_request();
    if (cancelled_first) r->complete_with_error(Result::CANCELLED, "cancelled");
    facade().watch_request(r);
    EXPECT_EQ(impl().watchdog().watched_count(), 1u) << cancelled_first;
    r->complete();
    EXPECT_EQ(impl().watchdog().watched_count(), 0u) << cancelled_first;
  }
}

TEST_F(RouterTest, DeferAndDetachMarkOnlyOpenRequests) {
  auto open = open_request();
  EXPECT_EQ(open->defer(), request::status::deferred);
  EXPECT_EQ(open->detach(), request::status::detached);
  EXPECT_EQ(impl().watchdog().watched_count(), 1u);
  open->complete();
  EXPECT_EQ(impl().watchdog().watched_count(), 0u);
  auto done = open_request();
  done->complete();
  done->detach();
  EXPECT_EQ(impl().watchdog().watched_count(), 0u);
}

}  // namespace
}  // namespace norv::router::testing
