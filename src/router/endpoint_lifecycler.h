#pragma once
// norv::router::endpoint_lifecycler starts and stops endpoints and waits until they have finished.
// Starting (stopping) an endpoint moves it to "starting" ("stopping"), puts the life-cycle request
// "start:<name>" ("stop:<name>") on the endpoint's own queue, and, when the endpoint has completed
// it (successfully or not), moves it on to "started" ("stopped").
//
// Owned by shared pointers (the caller, and every queued life-cycle request until it completes).
// start/stop run on the caller's thread; completions run on the "router callback" threads; any
// thread may wait. The lifecycler's lock is never taken while an endpoint's lock is held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "router/request.h"

namespace norv::router {

class endpoint_base;

class endpoint_lifecycler : public std::enable_shared_from_this<endpoint_lifecycler> {
 public:
  static constexpr std::int64_t default_wait_ms = 60000;

  endpoint_lifecycler() = default;
  endpoint_lifecycler(const endpoint_lifecycler&) = delete;
  endpoint_lifecycler& operator=(const endpoint_lifecycler&) = delete;
  virtual ~endpoint_lifecycler() = default;

  virtual void start_endpoint(std::shared_ptr<endpoint_base> endpoint) = 0;
  virtual void stop_endpoint(std::shared_ptr<endpoint_base> endpoint) = 0;
  // Waits at most 60000 ms; true when no endpoint is pending on return.
  virtual bool wait_for_endpoints() = 0;
  // Waits until no endpoint is pending or the time-out (0 or less: none) has run out.
  virtual bool wait_for_endpoints_with_timeout(std::int64_t milliseconds) = 0;
  // Waits on the background queue, then calls `callback`; detaches the originating request.
  virtual request::status call_when_done(std::function<void()> callback) = 0;
};

class endpoint_lifecycler_impl : public endpoint_lifecycler {
 public:
  explicit endpoint_lifecycler_impl(std::shared_ptr<request> originating);

  void start_endpoint(std::shared_ptr<endpoint_base> endpoint) override;
  void stop_endpoint(std::shared_ptr<endpoint_base> endpoint) override;
  bool wait_for_endpoints() override;
  bool wait_for_endpoints_with_timeout(std::int64_t milliseconds) override;
  request::status call_when_done(std::function<void()> callback) override;

 private:
  void queue_life_cycle_request(const std::shared_ptr<endpoint_base>& endpoint, const char* path_prefix,
                                bool starting);
  void on_life_cycle_done(const std::shared_ptr<endpoint_base>& endpoint, bool starting);
  void wait_all(const std::function<void()>& callback);

  std::shared_ptr<request> originating_;
  std::list<std::shared_ptr<endpoint_base>> pending_;
  std::mutex lock_;
  std::condition_variable done_;
};

std::shared_ptr<endpoint_lifecycler> make_endpoint_lifecycler(std::shared_ptr<request> originating);

}  // namespace norv::router
