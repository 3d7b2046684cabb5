#pragma once
// pipeline_status: the pipeline's published Status record and the only way its state changes.
// Every change clears or updates the record as its operation says and hands it to the status
// callback; an error also goes to the crash-report handler.
//
// Ownership and threads: owned by the pipeline core and used only under the core's lock (the
// writer lock for changes, the reader lock for reads), so it has no lock of its own. The
// callback runs on the changing thread with that writer lock held and must not call back into
// the pipeline; an exception it throws passes to the operation that made the change.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "crash_reporting/ireporting_handler.h"
#include "norv/common_protocol/updates.pb.h"

namespace norv::pipeline {

class pipeline_status {
 public:
  using State = norv::protocol::updates::Status_State;
  using Status = norv::protocol::updates::Status;
  using callback = std::function<void(const Status&)>;

  // Starts in NO_UPDATES; nothing is published until a callback is set and something changes.
  explicit pipeline_status(std::weak_ptr<ireporting_handler> reporting_handler);

  // Takes effect for the next change; earlier changes are not replayed.
  void set_callback(callback on_status);

  const Status& get() const { return status_; }
  State state() const { return status_.state(); }

  // A fresh record with this state and message (no progress, no error code, no countdown).
  void set_status(State state, const std::string& message);
  // A fresh UPDATER_ERROR record with this code and message, also reported as an error event.
  void set_error(std::int32_t code, const std::string& message);
  // Fills the progress; state, code, message and countdown stay.
  void set_progress(norv::protocol::updates::Status_ProgressType type, float percent, float rate,
                    std::uint64_t download_size, std::uint64_t expected_size);
  // Sets the error code and countdown of a retry wait; state and message stay.
  void set_retry_countdown(std::int32_t code, std::uint32_t countdown);
  // set_status(new_state, "") when the state is `expected`; otherwise false and nothing changes.
  bool try_set_status(State expected, State new_state);

 private:
  void publish();

  Status status_;
  callback on_status_;
  std::weak_ptr<ireporting_handler> reporting_handler_;
};

}  // namespace norv::pipeline
