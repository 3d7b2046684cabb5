#include "router/message_queue_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "crash_reporting/sentry.h"
#include "foundation/concurrent/concurrent_exception.h"
#include "logging/log.h"
#include "router/exception_text.h"
#include "router/log_records.h"
#include "router/redacted_json.h"
#include "router/request_impl.h"
#include "router/router_impl.h"

namespace norv::router {

namespace crash = norv::crash_reporting;

namespace {
using norv::protocol::Result;
}  // namespace

message_queue_impl::message_queue_impl(std::weak_ptr<router_impl> router, std::string name)
    : router_(std::move(router)), name_(std::move(name)) {}

message_queue_impl::~message_queue_impl() { unregister_all(); }

std::shared_ptr<message_queue_impl> message_queue_impl::self() {
  return std::static_pointer_cast<message_queue_impl>(shared_from_this());
}

std::uint32_t message_queue_impl::register_handler(std::uint32_t verb, const std::string& path,
                                                   request_handler handler,
                                                   std::shared_ptr<google::protobuf::Message> prototype) {
  auto router = router_.lock();
  if (!router) {
    NORV_LOG_ERROR("Router instance has disappeared in message_queue_impl::register_handler()!\n");
    return 0;
  }
  const std::uint32_t token = router->add_route(self(), verb, path, std::move(handler), std::move(prototype));
  if (token != 0) {
    std::unique_lock guard(lock_);
    tokens_.push_back(token);
    NORV_LOG_DEBUG("Successfully registered for subscription path : %s \n", path.c_str());
  }
  return token;
}

void message_queue_impl::unregister_endpoint(std::uint32_t token) {
  if (token == 0) return;
  auto router = router_.lock();
  if (!router) {
    NORV_LOG_ERROR("Router instance has disappeared in message_queue_impl::unregister_endpoint()!\n");
    return;
  }
  router->remove_route(token);
  std::unique_lock guard(lock_);
  tokens_.remove(token);
}

norv::protocol::RegistrationTokens message_queue_impl::tokens() const {
  norv::protocol::RegistrationTokens result;
  std::shared_lock guard(lock_);
  for (const auto token : tokens_) result.add_tokens(token);
  return result;
}

void message_queue_impl::unregister_all() {
  std::list<std::uint32_t> taken;
  {
    std::unique_lock guard(lock_);
    taken.swap(tokens_);
  }
  if (taken.empty()) return;  // nothing to remove: a queue that never reached a router goes quietly
  auto router = router_.lock();
  if (!router) {
    NORV_LOG_ERROR("Router instance has disappeared in message_queue_impl::unregister_all()!\n");
    return;
  }
  for (const auto token : taken) router->remove_route(token);
}

std::string message_queue_impl::name() const { return name_; }

bool message_queue_impl::is_idle_locked() const {
  return !processing_ && !current_ && pending_.empty() && queued_.empty();
}

void message_queue_impl::wait_until_idle() { wait_until_idle_for(idle_wait_limit); }

bool message_queue_impl::wait_until_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  if (idle_changed_.wait_for(guard, limit, [this] { return is_idle_locked(); })) return true;
  NORV_LOG_ERROR("Stopping message queue timed out. Giving up.\n");
  return false;
}

std::list<std::shared_ptr<request>> message_queue_impl::queued_snapshot() const {
  std::shared_lock guard(lock_);
  return {queued_.begin(), queued_.end()};
}

std::list<std::shared_ptr<request>> message_queue_impl::pending_snapshot() const {
  std::shared_lock guard(lock_);
  return pending_;
}

std::shared_ptr<router_impl> message_queue_impl::schedule_locked(const char* router_gone_text) {
  auto router = router_.lock();
  if (router) {
    router->schedule_queue(self());
  } else {
    NORV_LOG_ERROR("%s", router_gone_text);
  }
  return router;
}

void message_queue_impl::start() {
  std::shared_ptr<router_impl> router;  // released after the lock (see schedule_locked)
  std::unique_lock guard(lock_);
  if (started_.load()) return;
  started_.store(true);
  router = schedule_locked("Router has dissapeared in message_queue_impl::start()!\n");
}

bool message_queue_impl::reset_started() { return started_.exchange(false); }

bool message_queue_impl::is_started() const { return started_.load(); }

bool message_queue_impl::push_request(const std::shared_ptr<request>& r,
                                      std::optional<std::shared_ptr<spdlog::logger>>* info_logger) {
  std::shared_ptr<router_impl> router;  // released after the lock (see schedule_locked)
  // What needs no queue state is done before the lock, which every push and every turn of the
  // processing job takes: the request is not visible to the queue's job before it is appended.
  auto owner = self();
  std::static_pointer_cast<request_impl>(r)->set_queue(owner);
  log_record pushing(spdlog::level::info);
  if (pushing) pushing.format("pushing request %s onto %s\n", r->describe().c_str(), name_.c_str());
  {
    std::unique_lock guard(lock_);
    pushing.store(NORV_LOG_SOURCE_LOC_());
    queued_.push_back(r);
    if (queued_.size() == 1 && !processing_ && !current_) {
      NORV_LOG_INFO(" starting new processing job for %s\n", name_.c_str());
      router = router_.lock();
      if (router) {
        router->schedule_queue(owner);
        return true;
      }
      NORV_LOG_ERROR("Router has dissapeard in message_queue_impl::push_request()!\n");
      return false;
    }
  }
  std::shared_ptr<spdlog::logger> dump_logger = pushing.logger();
  if (dump_logger && !keeps_records(*dump_logger, spdlog::level::info)) dump_logger.reset();
  if (info_logger) *info_logger = dump_logger;
  log_busy_dump(dump_logger);
  return false;
}

// Every push onto a busy queue writes it, and its length grows with the backlog: it is built
// only when its info records will be stored, and all its records go through the one logger.
void message_queue_impl::log_busy_dump(const std::shared_ptr<spdlog::logger>& logger) {
  if (!logger) return;
  log_series dump(logger, spdlog::level::info);
  dump.write(NORV_LOG_SOURCE_LOC_(), " processing is active for %s:\n", name_.c_str());
  std::deque<std::shared_ptr<request>> queued;
  {
    std::shared_lock guard(lock_);
    for (const auto& p : pending_)
      dump.write(NORV_LOG_SOURCE_LOC_(), "  pending %s\n", p->describe().c_str());
    if (current_) dump.write(NORV_LOG_SOURCE_LOC_(), "  current %s\n", current_->describe().c_str());
    queued = queued_;
  }
  dump.write(NORV_LOG_SOURCE_LOC_(), "Q(%s): queued size %d\n", name_.c_str(),
             static_cast<int>(queued.size()));
  for (const auto& q : queued) dump.write(NORV_LOG_SOURCE_LOC_(), "  queued %s\n", q->describe().c_str());
}

namespace {

// Crash reports of concurrency failures are sent at most once an hour: they tend to come in
// storms when a shared executor is shutting down. The first one is always sent.
std::atomic<std::int64_t> g_last_concurrent_report_seconds{-1};

bool concurrent_report_due() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto last = g_last_concurrent_report_seconds.load();
  while (last < 0 || now - last > 3600) {
    if (g_last_concurrent_report_seconds.compare_exchange_weak(last, now)) return true;
  }
  return false;
}

}  // namespace

request::status message_queue_impl::report_handler_exception(const std::shared_ptr<request>& r,
                                                             const std::exception& e, bool throttled) {
  const std::string text = exception_text(e);
  NORV_LOG_ERROR("message handler raised exception: %s\n", text.c_str());
  if (!throttled || concurrent_report_due()) {
    crash::sentry::exception_event(crash::error, "router message handler", exception_type_name(e).c_str(),
                                   "message handler for %s raised an exception: %s", r->describe().c_str(),
                                   e.what());
  }
  return r->complete_with_error(Result::FAULTED, text);
}

request::status message_queue_impl::run_handler(const std::shared_ptr<request>& r,
                                                const request_handler& handler, std::uint64_t& elapsed_ms) {
  elapsed_ms = 0;
  try {
    const auto started = std::chrono::system_clock::now();
    const auto result = handler(r);
    const auto elapsed = std::chrono::system_clock::now() - started;
    if (elapsed.count() > 0) {
      elapsed_ms =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    return result;
  } catch (const request_unpack_exception& e) {
    return r->complete_with_error(Result::INVALID_ARG, e.what());
  } catch (const norv::concurrent::ConcurrentException& e) {
    return report_handler_exception(r, e, /*throttled=*/true);
  } catch (const std::exception& e) {
    return report_handler_exception(r, e, /*throttled=*/false);
  } catch (...) {
    NORV_LOG_ERROR("message handler raised and unknown exception!\n");
    crash::sentry::exception_event(crash::error, "router message handler", "unknown",
                                   "message handler for %s raised an unknown exception", r->describe().c_str());
    return r->complete_with_error(Result::FAULTED, "Handler raised an unknown exception.");
  }
}

void message_queue_impl::process_next_request() {
  std::unique_lock guard(lock_);
  // More than one job may be scheduled for the queue (start() and the first push each schedule
  // one). One job serves it at a time: a job that finds another one serving leaves at once and
  // leaves the flag alone. The serving job looks at the queue again under the lock before it
  // clears the flag, so whatever a push or a completion added meanwhile is still taken.
  if (processing_) return;
  processing_ = true;
  while (!current_ && !queued_.empty()) {
    auto r = queued_.front();
    queued_.pop_front();
    pending_.push_back(r);
    current_ = r;
    guard.unlock();

    // Serving may leave this job with the last references to the request and its handler (the
    // endpoint went away meanwhile); they are released here, before the queue lock is taken
    // again, because what they own may use this queue as it goes (an endpoint removes its queue).
    const std::weak_ptr<request> served = r;
    bool detached = false;
    try {
      detached = serve(std::move(r));
    } catch (...) {
      // Handler failures are caught in serve; this is what escaped it (out of memory). The flag
      // must not outlive this job: with it set, no later job would serve the queue.
      guard.lock();
      processing_ = false;
      idle_changed_.notify_all();
      throw;
    }
    guard.lock();
    if (detached && is_current(served)) current_.reset();
  }
  NORV_LOG_INFO("finished processing requests on queue '%s'\n", name_.c_str());
  processing_ = false;
  idle_changed_.notify_all();
}

bool message_queue_impl::is_current(const std::weak_ptr<request>& r) const {
  // Compared by owner, so that no strong reference is made (and dropped) under the lock.
  return current_ && !current_.owner_before(r) && !r.owner_before(current_);
}

bool message_queue_impl::serve(std::shared_ptr<request> r) {
  const auto handler = r->handler();
  if (!handler) {
    // Completing it frees the queue; a request nobody can serve must not stall the endpoint.
    NORV_LOG_ERROR("Q(%s): De-queued a request (%s), but it doesn't have a handler!\n", name_.c_str(),
                   r->describe().c_str());
    r->complete_with_error(Result::FAULTED, "no handler");
    return false;
  }
  std::uint64_t elapsed_ms = 0;
  const auto status = run_handler(r, handler, elapsed_ms);
  NORV_LOG_DEBUG("Q(%s): handled  %s [%u ms]\n", name_.c_str(), r->describe().c_str(),
                 static_cast<unsigned>(elapsed_ms));
  return status == request::status::detached;
}

void message_queue_impl::finalize_request(const std::shared_ptr<request>& r) {
  const bool failed = !r->is_success();
  NORV_LOG_DEBUG("Q(%s): finalized %s\n%.10000s%s", name_.c_str(), r->describe().c_str(),
                 failed ? to_redacted_json(*r->message()).c_str() : "", failed ? "\n" : "");
  std::shared_ptr<router_impl> router;  // released after the lock (see schedule_locked)
  std::unique_lock guard(lock_);
  pending_.remove(r);
  if (current_ == r) current_.reset();
  if (!queued_.empty() && !processing_) {
    NORV_LOG_DEBUG("Q(%s): queue not empty and not being serviced... requesting new thread...\n",
                   name_.c_str());
    router = schedule_locked("Router has disappeared in message_queue_impl::finalize_request()!\n");
  }
  idle_changed_.notify_all();
}

void message_queue_impl::cancel_requests(std::uint32_t token) {
  std::list<std::shared_ptr<request>> cancelled;
  {
    std::unique_lock guard(lock_);
    const auto of_route = [token](const std::shared_ptr<request>& r) {
      return r->registration_token() == token;
    };
    std::deque<std::shared_ptr<request>> kept_queued;
    for (auto& r : queued_) (of_route(r) ? cancelled.push_back(r) : kept_queued.push_back(r));
    queued_.swap(kept_queued);
    std::list<std::shared_ptr<request>> kept_pending;
    for (auto& r : pending_) (of_route(r) ? cancelled.push_back(r) : kept_pending.push_back(r));
    pending_.swap(kept_pending);
  }
  for (const auto& r : cancelled) r->complete_with_error(Result::CANCELLED, "endpoint was unregistered.");
}

}  // namespace norv::router
