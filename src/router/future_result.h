#pragma once
// norv::router::future_result: what posting a message returns. It is set once, with the first
// completed request that names it; later attempts to set it are refused with a warning (a
// BROADCAST posted with a future reaches several routes that share it).
//
// Any thread may wait on it; `get` blocks without a time-out.

#include <cstdint>
#include <memory>

#include "router/request.h"

namespace norv::router {

class future_result : public std::enable_shared_from_this<future_result> {
 public:
  future_result() = default;
  future_result(const future_result&) = delete;
  future_result& operator=(const future_result&) = delete;
  virtual ~future_result() = default;

  // Blocks until the result is set, then returns the completed request.
  virtual std::shared_ptr<request> get() = 0;
  // Waits at most `milliseconds` (0 or less: only looks); true when the result is set.
  virtual bool wait_for(std::int64_t milliseconds) = 0;
  virtual bool is_ready() = 0;
};

}  // namespace norv::router
