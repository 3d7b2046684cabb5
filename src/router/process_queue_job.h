#pragma once
// norv::router::process_queue_job: one turn of processing for an endpoint queue on the router's
// job queue "router". It holds the router weakly, so a job that runs after the router is gone
// (also when the job queue drains at teardown) does nothing.

#include <memory>

#include "foundation/concurrent/job_queue.h"

namespace norv::router {

class message_queue_impl;
class router_impl;

class process_queue_job : public norv::concurrent::Job {
 public:
  process_queue_job(std::weak_ptr<router_impl> router, std::shared_ptr<message_queue_impl> queue);
  void execute(bool cancelled) override;

 private:
  std::weak_ptr<router_impl> router_;
  std::shared_ptr<message_queue_impl> queue_;
};

}  // namespace norv::router
