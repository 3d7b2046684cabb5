/*
 * Drives the queue of one endpoint through its request life cycle and checks order, waiting,
 * failure, cancellation and idleness. Most tests push hand-made requests straight onto the queue
 * and collect their completions, while the route test sends messages through the router instead.
 * Since handlers run on the router's workers, a test first waits for a handler or a completion and
 * only then looks at snapshots, captured log records or results. One test leaves the queue
 * unstarted and plays the processing jobs on its own threads, and the last two use a queue that
 * has no router at all.
 */
#include "router/message_queue_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash_reporting/sentry.h"
#include "crash_reporting/sentry_impl.h"
#include "foundation/concurrent/concurrent_exception.h"
#include "norv/protocol/util.pb.h"
#include "router/endpoint_context.h"
#include "router/request_impl.h"
#include "router/router_test_support.h"
#include "testing/log_capture.h"

namespace norv::router::testing {
namespace {

class MessageQueueTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    // The cast is needed because push_request, process_next_request and wait_until_idle_for belong
    // to the implementation, not to the interface. The name "q" is what the log checks below look
    // for, as in "Q(q): queued size 1".
    queue_ = std::static_pointer_cast<message_queue_impl>(impl().create_message_queue("q"));
  }

  // A request for `path` served by `handler`, whose completion is collected.
  std::shared_ptr<request_impl> make(const std::string& path, request_handler handler) {
    return request_impl::make_request(path, std::move(handler), done_.callback());
  }

  std::shared_ptr<message_queue_impl> queue_;
  // Adds up completions over the whole test, so each wait names a running total, not the number
  // since the last wait.
  completions done_;
};

TEST_F(MessageQueueTest, HoldsRequestsUntilStartedThenHandlesThemInPushOrder) {
  journal calls;
  // A queue is born started, so the exchange returns true here and leaves the flag false.
  ASSERT_TRUE(queue_->reset_started());
  // True tells only that the router was asked for a job; push_request does not look at the started
  // flag. The later pushes find two and three requests queued, so they ask for nothing.
  EXPECT_TRUE(queue_->push_request(make("/1", completing(&calls, "1"))));
  EXPECT_FALSE(queue_->push_request(make("/2", completing(&calls, "2"))));
  EXPECT_FALSE(queue_->push_request(make("/3", completing(&calls, "3"))));
  EXPECT_EQ(queue_->queued_snapshot().size(), 3u);  // no job was scheduled

  // Schedules a job only because the flag was reset above; on a queue already started it returns
  // at once.
  queue_->start();
  ASSERT_TRUE(done_.wait_for(3));
  EXPECT_EQ(calls.entries(), (std::vector<std::string>{"1", "2", "3"}));
  // The last completion can arrive while the job is still on its way to clearing its processing
  // flag, so idleness needs a wait of its own.
  EXPECT_TRUE(queue_->wait_until_idle_for(std::chrono::seconds(20)));
}

TEST_F(MessageQueueTest, ADeferredRequestKeepsTheQueueWaitingUntilItCompletes) {
  // Counted after `held` is assigned, so the test may read `held` once the wait succeeds.
  testing_support::EventCount taken;
  std::shared_ptr<request> held;
  queue_->push_request(make("/deferred", [&](const std::shared_ptr<request>& r) {
    held = r;
    taken.Add();
    return r->defer();
  }));
  ASSERT_TRUE(taken.WaitFor(1));
  // A request being served sits in the pending list as well as being the current one, and a
  // deferred one stays in both until it completes.
  ASSERT_EQ(queue_->pending_snapshot().size(), 1u);

  testing_support::LogCapture log;
  // The queue length is 1 after this push, yet no job is asked for because a current request
  // exists. That is the busy path, which writes the dump checked next.
  EXPECT_FALSE(queue_->push_request(make("/next", completing())));
  EXPECT_EQ(log.matching(" processing is active for q").size(), 1u);
  EXPECT_EQ(log.matching("  current " + held->describe()).size(), 1u);
  // Only "/next" counts: the deferred request left the queued list when it was taken.
  EXPECT_EQ(log.matching("Q(q): queued size 1").size(), 1u);
  EXPECT_EQ(queue_->queued_snapshot().size(), 1u);  // the queue does not take it

  EXPECT_FALSE(queue_->wait_until_idle_for(std::chrono::milliseconds(1)));
  EXPECT_EQ(log.matching("Stopping message queue timed out. Giving up.").size(), 1u);

  // Completion reaches finalize_request, which clears the current request, finds "/next" queued
  // and schedules a new job for it.
  held->complete();
  ASSERT_TRUE(done_.wait_for(2));
  EXPECT_TRUE(queue_->wait_until_idle_for(std::chrono::seconds(20)));
}

// Detaching clears the current request once the handler returns, but only completion takes the
// request off the pending list.
TEST_F(MessageQueueTest, ADetachedRequestFreesTheQueueAndStaysPending) {
  std::shared_ptr<request> held;
  queue_->push_request(make("/detached", [&held](const std::shared_ptr<request>& r) {
    held = r;
    return r->detach();
  }));
  queue_->push_request(make("/next", completing()));
  // The detached request has not completed, so the first completion can only be that of "/next".
  ASSERT_TRUE(done_.wait_for(1));
  EXPECT_EQ(done_.received()[0]->path(), "/next");
  const auto pending = queue_->pending_snapshot();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.front(), held);
  held->complete();
  ASSERT_TRUE(done_.wait_for(2));
  // Checked without waiting for idleness, so a request must have left the pending list by the time
  // its callback is counted.
  EXPECT_TRUE(queue_->pending_snapshot().empty());
}

// Two processing jobs of one queue can exist at once: start() schedules one, and the first push,
// finding nobody processing yet, another. The test plays both jobs on its own threads (the queue
// is not started, so the router runs none of them). The second job comes while the first one's
// handler still runs, its request completed (inside the handler, as a subscription whose
// subscribers go on after the answer, or by someone else): it must leave the queue to the first
// job, so that the queue is not idle and no other handler of it runs before that handler returns.
TEST_F(MessageQueueTest, AJobThatFindsTheQueueServedLeavesItToTheServingJob) {
  struct arrival_case {
    const char* name;
    bool completes_in_handler;  // else the test completes it, after the second job came
  };
  const arrival_case cases[] = {
      {"the request completed inside its handler before the second job came", true},
      {"the request completed from outside after the second job came", false},
  };
  ASSERT_TRUE(queue_->reset_started());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal calls;
    // Number of handlers now running. fetch_add returns the count before the call, so a handler
    // that enters alone sees 0, and one that overlaps gets a label that fails the comparison at
    // the end.
    std::atomic<int> inside{0};
    const auto enter = [&](const std::string& label) {
      calls.add(inside.fetch_add(1) == 0 ? label : label + " beside another handler");
    };
    // The second case starts with 2 completions already counted and therefore waits for 4.
    const int done_before = done_.count();
    testing_support::EventCount first_runs;
    gate release_first;
    std::shared_ptr<request> held;
    auto first = make("/first", [&](const std::shared_ptr<request>& r) {
      enter("first");
      held = r;
      // Completing here clears the current and pending entries while the handler still runs,
      // leaving the processing flag as the only sign that the queue is busy.
      if (c.completes_in_handler) r->complete();
      first_runs.Add();
      release_first.wait();
      calls.add("first returns");
      inside.fetch_sub(1);
      // Returned in both cases, even after completion: any status but detached leaves the clearing
      // of the current request to finalize_request.
      return request::status::deferred;
    });
    auto next = make("/next", [&](const std::shared_ptr<request>& r) {
      enter("next");
      inside.fetch_sub(1);
      return r->complete();
    });

    queue_->push_request(first);
    std::thread first_job([this] { queue_->process_next_request(); });
    // A failed ASSERT returns from the middle of the loop body. Destroying a joinable thread would
    // end the program, and joining before the gate opens would wait forever, so this opens first
    // and then joins. It is declared after the thread so that it is destroyed before it.
    struct released_on_exit {
      gate& release;
      std::thread& job;
      ~released_on_exit() {
        release.open();
        job.join();
      }
    } released{release_first, first_job};
    ASSERT_TRUE(first_runs.WaitFor(1));

    queue_->process_next_request();  // the second job, while the first one serves
    if (!c.completes_in_handler) held->complete();
    // Nothing is current, pending or queued by now in either case; the processing flag alone makes
    // this false.
    EXPECT_FALSE(queue_->wait_until_idle_for(std::chrono::milliseconds(0)));  // a handler runs
    EXPECT_FALSE(queue_->push_request(next));  // the serving job takes it: no job is asked for
    queue_->process_next_request();            // any job that comes now leaves it to the serving one too
    EXPECT_EQ(queue_->queued_snapshot().size(), 1u);

    // The first job now retakes the lock, finds no current request and "/next" queued, and serves
    // it in the same loop.
    release_first.open();
    ASSERT_TRUE(done_.wait_for(done_before + 2));
    EXPECT_TRUE(queue_->wait_until_idle_for(testing_support::kGenerousWait));
    EXPECT_EQ(calls.entries(), (std::vector<std::string>{"first", "first returns", "next"}));
  }
}

// Each failure must also free the queue, or the requests behind it would never be served and the
// wait for five completions would fail.
TEST_F(MessageQueueTest, HandlerFailuresCompleteTheirRequests) {
  struct failure_case {
    request_handler handler;
    Result::Code code;
    std::string what;
  };
  // The expected texts differ by path: a std::exception is reported with its type name in front,
  // an unpack failure with its bare message, and the thrown int and the empty handler with fixed
  // texts.
  const failure_case cases[] = {
      {[](const std::shared_ptr<request>&) -> request::status { throw std::runtime_error("boom"); },
       Result::FAULTED, "std::runtime_error, boom"},
      {[](const std::shared_ptr<request>&) -> request::status {
         throw request_unpack_exception("bad payload");
       },
       Result::INVALID_ARG, "bad payload"},
      {[](const std::shared_ptr<request>&) -> request::status { throw 42; }, Result::FAULTED,
       "Handler raised an unknown exception."},
      {request_handler(), Result::FAULTED, "no handler"},
  };
  for (const auto& c : cases) queue_->push_request(make("/fails", c.handler));
  queue_->push_request(make("/after", completing()));
  ASSERT_TRUE(done_.wait_for(5));
  // Callbacks run on several threads; put them back in push order.
  auto received = done_.received();
  // Relies on ids growing in the order the requests were made, which puts "/after" at index 4,
  // behind the four failures.
  std::sort(received.begin(), received.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(received[i]->result_code(), cases[i].code) << i;
    EXPECT_EQ(received[i]->result_what(), cases[i].what) << i;
  }
  EXPECT_TRUE(received[4]->is_success());
}

TEST_F(MessageQueueTest, HandlerExceptionsReachTheCrashReportFrontEnd) {
  namespace crash = norv::crash_reporting;
  std::mutex events_mutex;
  std::vector<nlohmann::json> events;
  crash::sentry::impl::settings setup;
  setup.backend = "https://key@crash.example/1";
  setup.opted_in = true;
  setup.sample_low = 0.0;
  setup.sample_high = 0.05;
  setup.hook = [&](const std::string& text) {
    // Handlers may report from worker threads, so the list is guarded.
    std::lock_guard guard(events_mutex);
    events.push_back(nlohmann::json::parse(text));
  };
  crash::sentry::create(std::make_unique<crash::sentry::impl>(std::move(setup))).get_impl().initialize_sdk();

  // Taking the exception by its concrete type keeps that type in the throw; through a
  // std::exception reference the copy would be sliced and reported under the wrong name.
  const auto throwing = [](auto exception) {
    return [exception](const std::shared_ptr<request>&) -> request::status { throw exception; };
  };
  queue_->push_request(make("/a", throwing(std::runtime_error("boom"))));
  queue_->push_request(make("/b", throwing(std::runtime_error("again"))));
  queue_->push_request(make("/c", throwing(norv::concurrent::ConcurrentException("pool gone"))));
  queue_->push_request(make("/d", throwing(norv::concurrent::ConcurrentException("pool gone"))));
  queue_->push_request(make("/e", throwing(42)));
  ASSERT_TRUE(done_.wait_for(5));
  // The hook refers to locals of this test, so the front end must be gone before they are.
  crash::sentry::destroy();

  std::map<std::string, int> by_type;
  for (const auto& event : events) {
    EXPECT_EQ(event["exception"]["module"], "router message handler");
    ++by_type[event["exception"]["type"].get<std::string>()];
  }
  EXPECT_EQ(by_type["std::runtime_error"], 2);                     // every time
  // An upper bound, because the time of the last such report is kept for the whole process: an
  // earlier test within the hour may already have used it up, leaving 0 here.
  EXPECT_LE(by_type["norv::concurrent::ConcurrentException"], 1);  // at most once an hour
  EXPECT_EQ(by_type["unknown"], 1);
}

TEST_F(MessageQueueTest, UnregisteringARouteCancelsItsRequestsQueuedFirst) {
  testing_support::EventCount slow_taken;
  const auto slow = queue_->register_handler(
      Message::SET, "/slow",
      [&slow_taken](const std::shared_ptr<request>& r) {
        slow_taken.Add();
        return r->defer();
      },
      nullptr);
  const auto other = queue_->register_handler(Message::SET, "/other", completing(), nullptr);
  ASSERT_NE(slow, 0u);
  ASSERT_NE(other, 0u);
  // The path and verb are taken, so the token is 0, and register_handler does not store a zero
  // token. That is why just two are listed below.
  EXPECT_EQ(queue_->register_handler(Message::SET, "/slow", completing(), nullptr), 0u);
  const auto tokens = queue_->tokens();
  ASSERT_EQ(tokens.tokens_size(), 2);
  EXPECT_EQ(tokens.tokens(0), slow);
  EXPECT_EQ(tokens.tokens(1), other);

  start();
  completions sent;
  facade().send_message(make_message(Message::SET, "/slow"), sent.callback());
  // The first request must be held by its handler before the second is sent; the second then stays
  // queued, and unregistering meets one of each kind.
  ASSERT_TRUE(slow_taken.WaitFor(1));
  facade().send_message(make_message(Message::SET, "/slow"), sent.callback());
  testing_support::LogCapture log;
  queue_->unregister_endpoint(0);  // does nothing
  queue_->unregister_endpoint(slow);
  ASSERT_TRUE(sent.wait_for(2));
  auto cancelled = sent.received();
  std::sort(cancelled.begin(), cancelled.end(),
            [](const auto& a, const auto& b) { return a->id() < b->id(); });
  // Completions are logged in the order they happen: the queued request first.
  const auto failures = log.matching("failed with fffffffc: endpoint was unregistered.");
  ASSERT_EQ(failures.size(), 2u);
  // Sorted by id, cancelled[1] is the request sent second, the queued one. cancel_requests
  // collects the queued list before the pending one, so it fails first.
  EXPECT_NE(failures[0].text.find(cancelled[1]->describe()), std::string::npos);
  EXPECT_NE(failures[1].text.find(cancelled[0]->describe()), std::string::npos);
  for (const auto& r : cancelled) {
    EXPECT_EQ(r->result_code(), Result::CANCELLED);
    EXPECT_EQ(r->result_what(), "endpoint was unregistered.");
  }
  // Cancelling the deferred request also cleared it as the current one, so the queue can serve its
  // other route.
  facade().send_message(make_message(Message::SET, "/other"), sent.callback());
  ASSERT_TRUE(sent.wait_for(3));
  EXPECT_TRUE(sent.received()[2]->is_success());
  EXPECT_EQ(queue_->tokens().tokens_size(), 1);
  queue_->unregister_all();
  // The first call swapped the token list out, so this one finds it empty and returns early.
  queue_->unregister_all();
  EXPECT_EQ(queue_->tokens().tokens_size(), 0);
  EXPECT_EQ(posted_code("/other"), Result::NO_SUCH_PATH);
}

TEST_F(MessageQueueTest, TheDumpOfAFailedRequestHidesSecrets) {
  testing_support::LogCapture log;
  auto r = make("/secret", [](const std::shared_ptr<request>& r) {
    norv::protocol::util::File file;
    file.set_path("/data/file");
    file.set_key("s3cr3t-value");
    Message answer;
    answer.mutable_payload()->PackFrom(file);
    // finalize_request logs the message body only for a failed request, so the answer must carry
    // an error for there to be a dump to check.
    answer.mutable_result()->set_code(Result::FAULTED);
    answer.mutable_result()->set_what("failed");
    return r->complete_from_message(answer);
  });
  queue_->push_request(r);
  ASSERT_TRUE(done_.wait_for(1));
  const auto dump = log.matching("Q(q): finalized " + r->describe());
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_NE(dump[0].text.find("/data/file"), std::string::npos) << dump[0].text;
  EXPECT_NE(dump[0].text.find("<redacted>"), std::string::npos);
  EXPECT_EQ(dump[0].text.find("s3cr3t-value"), std::string::npos);
}

TEST_F(MessageQueueTest, APushThroughAnUnregisteredContextIsCancelled) {
  auto context = std::make_shared<endpoint_context>(77, Message::SET, "/gone", queue_, completing());
  context->unregister();
  auto r = make("/gone", completing());
  // False and an empty queue show that the request was completed on the spot and never appended.
  EXPECT_FALSE(context->push_request(r));
  ASSERT_TRUE(done_.wait_for(1));
  EXPECT_EQ(r->result_code(), Result::CANCELLED);
  EXPECT_TRUE(queue_->queued_snapshot().empty());
}

// The updater proxy lends such a queue to an endpoint while it copies its routes.
TEST(MessageQueueWithoutRouter, GoesQuietlyWhenItHoldsNoRoutes) {
  testing_support::LogCapture log;
  auto queue = std::make_shared<message_queue_impl>(std::weak_ptr<router_impl>(), "q");
  // The destructor calls unregister_all, which returns on an empty token list before it tries to
  // reach the router; holding a token, it would log the error.
  queue.reset();
  EXPECT_TRUE(log.matching("Router instance has disappeared").empty());
}

TEST(EndpointContext, RequestsReleasedByUnregisteringMayStillUseTheContext) {
  // No router here, so no callback runs: a cancelled request keeps its callback until it goes,
  // and it goes when the cancelling lets it go. What it owns may push through the same context.
  auto queue = std::make_shared<message_queue_impl>(std::weak_ptr<router_impl>(), "q");
  auto context = std::make_shared<endpoint_context>(5, Message::SET, "/ctx", queue, completing());
  auto late = request_impl::make_request(context, make_message(Message::SET, "/ctx"), response_callback());
  // Stands for something a request owns that uses the endpoint while being destroyed.
  struct pushes_on_release {
    std::shared_ptr<endpoint_context> context;
    std::shared_ptr<request> late;
    ~pushes_on_release() { context->push_request(late); }
  };
  auto releaser = std::make_shared<pushes_on_release>(context, late);
  auto r = request_impl::make_request(context, make_message(Message::SET, "/ctx"),
                                      [releaser](const std::shared_ptr<request>&) {});
  // The callback of `r` now holds the last reference, so the destructor runs exactly when that
  // request is released.
  releaser.reset();
  // With no router no job can be scheduled, but the request is appended before that is found out
  // and stays queued.
  context->push_request(r);
  const std::weak_ptr<request> cancelled = r;
  r.reset();
  // Cancelling drops the last reference to the request, so `late` is pushed through this context
  // while unregister is still running. A non-recursive lock held across that release and needed by
  // the push would deadlock.
  context->unregister();
  EXPECT_TRUE(cancelled.expired());
  EXPECT_EQ(late->result_code(), Result::CANCELLED);
  EXPECT_EQ(late->result_what(), "endpoint was unregistered.");
  EXPECT_TRUE(queue->queued_snapshot().empty());
}

}  // namespace
}  // namespace norv::router::testing
