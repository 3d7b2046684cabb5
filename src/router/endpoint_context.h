#pragma once
// norv::router::endpoint_context: one entry of the router's routing table: the route's verb and
// path, its registration token, its handler and the queue of the endpoint that serves it. The
// router makes it registered; `unregister` (when the route is removed) cancels the route's
// requests, and a request pushed through an unregistered context is completed with CANCELLED.
//
// Owned by shared pointers (the routing table and the requests it dispatched). Any thread may
// call; the context lock guards the state.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "router/request.h"

namespace norv::router {

class message_queue_impl;

class endpoint_context : public std::enable_shared_from_this<endpoint_context> {
 public:
  enum class state { created, registered, unregistered };

  // A registered entry.
  endpoint_context(std::uint32_t token, std::uint32_t verb, std::string path,
                   std::shared_ptr<message_queue_impl> queue, request_handler handler);
  endpoint_context(const endpoint_context&) = delete;
  endpoint_context& operator=(const endpoint_context&) = delete;

  std::uint32_t token() const { return token_; }
  std::uint32_t verb() const { return verb_; }
  const std::string& path() const { return path_; }
  const std::shared_ptr<message_queue_impl>& queue() const { return queue_; }
  const request_handler& handler() const { return handler_; }
  state current_state() const;

  // Pushes `r` onto the queue while the context is registered; see message_queue_impl (also
  // for `info_logger`, which is left alone when the context refuses the request).
  bool push_request(const std::shared_ptr<request>& r,
                    std::optional<std::shared_ptr<spdlog::logger>>* info_logger = nullptr);
  // Marks the context unregistered and cancels its route's requests.
  void unregister();

 private:
  const std::uint32_t token_;
  const std::uint32_t verb_;
  const std::string path_;
  const std::shared_ptr<message_queue_impl> queue_;
  const request_handler handler_;

  mutable std::shared_mutex lock_;
  state state_ = state::registered;
};

}  // namespace norv::router
