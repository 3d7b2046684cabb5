/*
 * Turns a connection's single reads and writes into a write queue and observer events. Send only
 * queues; Pump starts the operations, and their completions go through FinishOperation, which
 * either lets the event out or completes a close. Whether to send OnClose is decided under mutex_,
 * but OnData, OnSent and OnClose go out after it is released, so an observer may call back into
 * the wrapper.
 */
#include "ipc/ipc/connection_wrapper.h"

#include "ipc/ipc/connection_sink.h"

namespace norv::ipc {

using local_connection::ErrorCode;

ConnectionWrapper::ConnectionWrapper(std::string id, std::shared_ptr<local_connection::Connection> connection,
                                     std::uint64_t max_payload, std::uint64_t queue_byte_cap)
    : id_(std::move(id)),
      connection_(std::move(connection)),
      max_payload_(max_payload),
      queue_byte_cap_(queue_byte_cap) {}

std::shared_ptr<ConnectionWrapper> ConnectionWrapper::Create(
    std::string id, std::shared_ptr<local_connection::Connection> connection, std::uint64_t max_payload,
    std::uint64_t queue_byte_cap) {
  auto wrapper = std::make_shared<ConnectionWrapper>(std::move(id), std::move(connection), max_payload, queue_byte_cap);
  // The wrapper owns the connection and the connection owns the sink, so a strong pointer in the
  // sink would form a cycle that keeps them all alive.
  std::weak_ptr<ConnectionWrapper> weak = wrapper;
  wrapper->connection_->AddSink(
      std::make_unique<ConnectionSink>([weak](local_connection::Log::Level level, const std::string& text) {
        if (const auto self = weak.lock()) self->NotifyLog(self->id_, level, text);
      }));
  return wrapper;
}

bool ConnectionWrapper::Send(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  // The size checks keep Pump from ever handing the connection a payload it refuses by throwing.
  if (!open_ || bytes.empty() || bytes.size() > max_payload_ || queued_bytes_ + bytes.size() > queue_byte_cap_) {
    return false;
  }
  write_queue_.push_back(bytes);
  queued_bytes_ += bytes.size();
  return true;
}

void ConnectionWrapper::Pump() {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  if (!reading_) {
    reading_ = true;
    connection_->AsyncRead([self = shared_from_this()](ErrorCode code, const std::vector<std::uint8_t>& payload) {
      self->OnRead(code, payload);
    });
  }
  if (!writing_ && !write_queue_.empty()) {
    std::vector<std::uint8_t> payload = std::move(write_queue_.front());
    write_queue_.pop_front();
    // A payload being written no longer counts towards the cap, which covers waiting bytes only.
    queued_bytes_ -= payload.size();
    writing_ = true;
    connection_->Write(payload, [self = shared_from_this()](ErrorCode code) { self->OnWritten(code); });
  }
}

void ConnectionWrapper::OnRead(ErrorCode code, const std::vector<std::uint8_t>& payload) {
  // A payload that arrives after the wrapper was closed is dropped: its observers already had
  // OnClose, or are about to.
  if (!FinishOperation(code, &ConnectionWrapper::reading_)) return;
  ForEachObserver([&](const std::string&, const std::shared_ptr<Observer>& observer) {
    observer->OnData(id_, payload);
  });
}

void ConnectionWrapper::OnWritten(ErrorCode code) {
  if (!FinishOperation(code, &ConnectionWrapper::writing_)) return;
  ForEachObserver([&](const std::string&, const std::shared_ptr<Observer>& observer) { observer->OnSent(id_); });
}

bool ConnectionWrapper::FinishOperation(ErrorCode code, bool ConnectionWrapper::*flag) {
  bool notify = false;
  bool usable = false;
  {
    std::lock_guard lock(mutex_);
    // Cleared before CloseStep, so the operation that just ended does not count as outstanding. If
    // a read ends after Close while a write is still running, CloseStep returns false here and
    // OnWritten sends OnClose later.
    this->*flag = false;
    if (code != ErrorCode::Success || !open_) {
      notify = CloseStep() && notify_on_close_;
    } else {
      usable = true;
    }
  }
  if (notify) NotifyClose();
  return usable;
}

bool ConnectionWrapper::Close(bool notify) {
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    // Stored for the completions: when an operation is still outstanding, the last one to end
    // reads it to decide about OnClose.
    notify_on_close_ = notify;
    idle = CloseStep();
  }
  if (!idle) return false;
  if (notify) NotifyClose();
  return true;
}

bool ConnectionWrapper::CloseStep() {
  if (open_) {
    connection_->Close();
    open_ = false;
    // Payloads still waiting are dropped and get no OnSent.
    write_queue_.clear();
    queued_bytes_ = 0;
  }
  return !reading_ && !writing_;
}

void ConnectionWrapper::NotifyClose() {
  ForEachObserver([&](const std::string&, const std::shared_ptr<Observer>& observer) { observer->OnClose(id_); });
}

}  // namespace norv::ipc
