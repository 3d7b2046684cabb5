#pragma once
// The one implementation of future_result. The router links it to the requests it makes for a
// post; a completion calls set_result. It also keeps the requests that were held back for it, so
// they live as long as the poster holds the future.

#include <condition_variable>
#include <list>
#include <mutex>

#include "router/future_result.h"

namespace norv::router {

class future_result_impl : public future_result {
 public:
  std::shared_ptr<request> get() override;
  bool wait_for(std::int64_t milliseconds) override;
  bool is_ready() override;

  // Stores the first result and wakes every waiter; a second result is refused with a warning.
  void set_result(const std::shared_ptr<request>& completed);
  // Keeps a request that the router holds back for this future.
  void keep_request(const std::shared_ptr<request>& held);

 private:
  std::mutex mutex_;
  std::condition_variable result_set_;
  std::shared_ptr<request> result_;
  std::list<std::shared_ptr<request>> held_requests_;
};

}  // namespace norv::router
