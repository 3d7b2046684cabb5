#pragma once
// The job that runs the launches a depot install put off (the deferred-launch list of
// install_depot) one after another on the updates endpoint's queue "updater-sync-launchables",
// and then answers the request that asked for the install.
//
// The job keeps the endpoint's pending-work count raised while it exists, so the endpoint is not
// destroyed under it. It answers its request exactly once: at once when the queue is torn down
// with the job still waiting (the launches then still get their call, with cancelled set, so each
// can give back what it holds), else after the last launch. A launch that throws is logged at
// error level and the next one runs: one failing Windows Installer command neither loses the
// others nor leaves the request unanswered.
//
// Threads: made on the endpoint's router worker, run once on the queue's single worker; the
// handler no longer touches the list once the job is queued.

#include <functional>
#include <memory>
#include <string>

#include "foundation/threading/reference_counter.h"
#include "installer/install_context.h"

namespace norv::updates {

class deferred_launches_job {
 public:
  // `handler` names the asking handler in the log lines; `cancelled_line` is logged (info) when
  // the job runs only because its queue is torn down. `after_launches` (may be empty) runs after
  // the launches and before the answer; `answer` completes the request.
  deferred_launches_job(std::shared_ptr<norv::util::reference_holder> pending_work,
                        norv::installer::deferred_launch_list launches, std::string handler,
                        std::string cancelled_line, std::function<void()> after_launches,
                        std::function<void()> answer);

  // The queue's job function.
  void operator()(bool cancelled);

 private:
  std::shared_ptr<norv::util::reference_holder> pending_work_;
  norv::installer::deferred_launch_list launches_;
  std::string handler_;
  std::string cancelled_line_;
  std::function<void()> after_launches_;
  std::function<void()> answer_;
};

}  // namespace norv::updates
