/*
 * Runs the stored launches in list order, then the optional follow-up step, then the answer.
 * Cancellation moves the answer to the front but skips nothing else. Exceptions from a launch are
 * caught one by one, so they never end the loop.
 */
#include "updates/deferred_launches_job.h"

#include <exception>
#include <utility>

#include "logging/log.h"

namespace norv::updates {

deferred_launches_job::deferred_launches_job(std::shared_ptr<norv::util::reference_holder> pending_work,
                                             norv::installer::deferred_launch_list launches,
                                             std::string handler, std::string cancelled_line,
                                             std::function<void()> after_launches,
                                             std::function<void()> answer)
    : pending_work_(std::move(pending_work)),
      launches_(std::move(launches)),
      handler_(std::move(handler)),
      cancelled_line_(std::move(cancelled_line)),
      after_launches_(std::move(after_launches)),
      answer_(std::move(answer)) {}

void deferred_launches_job::operator()(bool cancelled) {
  bool answered = false;
  if (cancelled) {
    NORV_LOG_INFO("%s", cancelled_line_.c_str());
    // Answered before the launches, so the requester does not wait for them during teardown; the
    // flag prevents a second answer below.
    answer_();
    answered = true;
  }
  // A null list counts as no launches; the follow-up step and the answer still happen.
  if (launches_) {
    for (const auto& launch : *launches_) {
      try {
        launch(cancelled);
      } catch (const std::exception& error) {
        NORV_LOG_ERROR("updates_endpoint_impl::%s : a deferred launch failed: %s\n", handler_.c_str(),
                       error.what());
      } catch (...) {
        NORV_LOG_ERROR("updates_endpoint_impl::%s : a deferred launch failed with an unknown error\n",
                       handler_.c_str());
      }
    }
  }
  if (after_launches_) {
    // A std::exception from this step is only logged, so the answer below is still sent.
    try {
      after_launches_();
    } catch (const std::exception& error) {
      NORV_LOG_ERROR("updates_endpoint_impl::%s : %s\n", handler_.c_str(), error.what());
    }
  }
  if (!answered) answer_();
}

}  // namespace norv::updates
