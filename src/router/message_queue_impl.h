#pragma once
// The message queue of one endpoint (see message_queue.h).
//
// The queue lock guards every field. Requests are taken in push order; a handler runs only while
// no other request of the queue is `current` (the one whose completion the queue waits for). A
// handler that returns `detached` frees the queue at once; any other status keeps it waiting until
// the request completes, which reaches finalize_request. Handlers run without the queue lock, so
// they may complete their own request. One processing job serves the queue at a time (`processing`
// is set from its first look at the queue until its last), and it takes the next request only
// once the handler has returned, also when the request completed inside it. The queue holds only
// a weak reference to the router.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <shared_mutex>

#include <spdlog/spdlog.h>

#include "router/message_queue.h"

namespace norv::router {

class router_impl;

class message_queue_impl : public message_queue {
 public:
  static constexpr std::chrono::milliseconds idle_wait_limit{120000};

  message_queue_impl(std::weak_ptr<router_impl> router, std::string name);
  ~message_queue_impl() override;

  std::uint32_t register_handler(std::uint32_t verb, const std::string& path, request_handler handler,
                                 std::shared_ptr<google::protobuf::Message> prototype) override;
  void unregister_endpoint(std::uint32_t token) override;
  norv::protocol::RegistrationTokens tokens() const override;
  void unregister_all() override;
  std::string name() const override;
  void wait_until_idle() override;
  std::list<std::shared_ptr<request>> queued_snapshot() const override;
  std::list<std::shared_ptr<request>> pending_snapshot() const override;
  void start() override;
  bool reset_started() override;
  bool is_started() const override;

  // Waits until the queue is idle, at most `limit`; false (with an error record) when it is not.
  bool wait_until_idle_for(std::chrono::milliseconds limit);

  // Appends `r`; true exactly when this push asked the router to start a processing job. When
  // the push finds the queue busy and `info_logger` is given, it receives the logger that stores
  // info records, as this push saw it (null when none does), for the caller's own records.
  bool push_request(const std::shared_ptr<request>& r,
                    std::optional<std::shared_ptr<spdlog::logger>>* info_logger = nullptr);
  // One processing job: hands queued requests to their handlers until the queue must wait; returns
  // at once when another job is serving the queue.
  void process_next_request();
  // Called once by each request's completion.
  void finalize_request(const std::shared_ptr<request>& r);
  // Completes every queued or pending request of the route `token` with CANCELLED.
  void cancel_requests(std::uint32_t token);

 private:
  std::shared_ptr<message_queue_impl> self();
  bool is_idle_locked() const;
  // Hands the queue to the router's workers. Returns the router it reached (null when it is gone):
  // the caller lets it go after the queue lock, because it may be the router's last reference,
  // and a router going away waits for its workers, which may be waiting for this queue's lock.
  std::shared_ptr<router_impl> schedule_locked(const char* router_gone_text);
  // Logs an exception that escaped a handler, reports it to the crash-report front end (at most
  // once an hour when `throttled`) and completes the request with FAULTED.
  request::status report_handler_exception(const std::shared_ptr<request>& r, const std::exception& e,
                                           bool throttled);
  request::status run_handler(const std::shared_ptr<request>& r, const request_handler& handler,
                              std::uint64_t& elapsed_ms);
  // Runs the request's handler (without the queue lock); true when the handler detached it.
  // The request and the handler are released when this returns.
  bool serve(std::shared_ptr<request> r);
  bool is_current(const std::weak_ptr<request>& r) const;  // the caller holds the queue lock
  void log_busy_dump(const std::shared_ptr<spdlog::logger>& logger);

  const std::weak_ptr<router_impl> router_;
  const std::string name_;

  mutable std::shared_mutex lock_;
  std::condition_variable_any idle_changed_;
  std::shared_ptr<request> current_;
  std::deque<std::shared_ptr<request>> queued_;
  std::list<std::shared_ptr<request>> pending_;
  bool processing_ = false;
  std::atomic<bool> started_{true};
  std::list<std::uint32_t> tokens_;
};

}  // namespace norv::router
