/*
 * Keeps one status message and hands it to the callback, if one is set, after each update.
 * set_status and set_error start from a cleared message, whereas set_progress and
 * set_retry_countdown add to the current one and leave its state alone. None of the methods
 * defined here takes a lock, so callers must not run them at the same time.
 */
#include "pipeline/core/pipeline_status.h"

#include <utility>

#include "logging/log.h"

namespace norv::pipeline {

namespace updates = norv::protocol::updates;

pipeline_status::pipeline_status(std::weak_ptr<ireporting_handler> reporting_handler)
    : reporting_handler_(std::move(reporting_handler)) {
  status_.set_state(updates::Status_State_NO_UPDATES);
}

void pipeline_status::set_callback(callback on_status) { on_status_ = std::move(on_status); }

void pipeline_status::set_status(State state, const std::string& message) {
  NORV_LOG_DEBUG("Changing pipeline client status to %d", static_cast<int>(state));
  // Clearing also drops the progress, error code and countdown of the previous state.
  status_.Clear();
  status_.set_state(state);
  status_.set_error_message(message);
  publish();
}

void pipeline_status::set_error(std::int32_t code, const std::string& message) {
  NORV_LOG_WARN("encountered error: '%s'\n", message.c_str());
  status_.Clear();
  status_.set_state(updates::Status_State_UPDATER_ERROR);
  status_.set_error_code(code);
  status_.set_error_message(message);
  // The handler is held weakly; once it is gone the error is still published, only not reported.
  if (auto handler = reporting_handler_.lock())
    handler->report_error("pipeline", "Pipeline state is changed to UPDATER_ERROR! Error code: %d. Error message: %s",
                          static_cast<int>(code), message.c_str());
  publish();
}

void pipeline_status::set_progress(updates::Status_ProgressType type, float percent, float rate,
                                   std::uint64_t download_size, std::uint64_t expected_size) {
  auto* progress = status_.mutable_progress();
  progress->set_type(type);
  progress->set_percent(percent);
  progress->set_rate(rate);
  progress->set_download_size(download_size);
  progress->set_expected_size(expected_size);
  publish();
}

void pipeline_status::set_retry_countdown(std::int32_t code, std::uint32_t countdown) {
  status_.set_error_code(code);
  status_.set_retry_countdown(countdown);
  publish();
}

bool pipeline_status::try_set_status(State expected, State new_state) {
  // On a mismatch nothing changes and nothing is published; on a match the error message is
  // emptied.
  if (status_.state() != expected) return false;
  set_status(new_state, "");
  return true;
}

void pipeline_status::publish() {
  if (on_status_) on_status_(status_);
}

}  // namespace norv::pipeline
