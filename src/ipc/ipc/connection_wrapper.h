#pragma once
// One established pipe connection as the IPC layer sees it: an id, a write queue and a small
// state machine (open, reading, writing, closing), whose events go to its observers (the node
// that owns it). At most one read and one write are outstanding; each holds a strong reference
// to the wrapper until its completion has run. A completion never re-arms anything: the node
// pumps again after its observers have handled the event, so a slow observer holds the pipe
// back.
//
// Threads: Send, Pump, Close and IsOpen from any thread; completions arrive on the local
// client's I/O thread. The lock guards the flags and the queue and is never held while
// observers run, except for the line a connection prints when a read starts (it reaches OnLog
// from inside Pump).

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/ipc/observable.h"
#include "ipc/local_connection/connection.h"

namespace norv::ipc {

class ConnectionWrapper : public Observable, public std::enable_shared_from_this<ConnectionWrapper> {
 public:
  // The most bytes that may wait in a wrapper's write queue.
  static constexpr std::uint64_t kDefaultQueueByteCap = 128ull * 1024 * 1024;

  // A wrapper owned by a shared pointer, whose connection's log lines become its OnLog events
  // (with the connection id) while it lives. `max_payload` is the largest payload the
  // connection writes.
  static std::shared_ptr<ConnectionWrapper> Create(std::string id,
                                                   std::shared_ptr<local_connection::Connection> connection,
                                                   std::uint64_t max_payload,
                                                   std::uint64_t queue_byte_cap = kDefaultQueueByteCap);

  // Queues a copy of `bytes`; false when closed, empty, larger than the connection writes, or
  // when the queue would hold more than its byte cap.
  bool Send(const std::vector<std::uint8_t>& bytes);

  // Starts a read unless one is outstanding, then the next queued write unless one is
  // outstanding. Nothing once closed.
  void Pump();

  // Closes the connection and drops the queue. True when nothing was outstanding (OnClose then
  // went out at once if `notify`); false when OnClose (if `notify`) follows the last completion.
  bool Close(bool notify);

  bool IsOpen() const { return open_.load(); }
  const std::string& Id() const { return id_; }

  ConnectionWrapper(std::string id, std::shared_ptr<local_connection::Connection> connection,
                    std::uint64_t max_payload, std::uint64_t queue_byte_cap);

 private:
  void OnRead(local_connection::ErrorCode code, const std::vector<std::uint8_t>& payload);
  void OnWritten(local_connection::ErrorCode code);
  // Clears `flag`, closes on a failure or after a close, and sends OnClose when that left
  // nothing outstanding. True when the operation succeeded on an open connection.
  bool FinishOperation(local_connection::ErrorCode code, bool ConnectionWrapper::*flag);
  // Under the lock: closes once; true when neither a read nor a write is outstanding.
  bool CloseStep();
  void NotifyClose();

  const std::string id_;
  const std::shared_ptr<local_connection::Connection> connection_;
  const std::uint64_t max_payload_;
  const std::uint64_t queue_byte_cap_;
  std::deque<std::vector<std::uint8_t>> write_queue_;
  std::uint64_t queued_bytes_ = 0;
  // Read without the lock by the node's look-up before it pumps.
  std::atomic<bool> open_{true};
  bool reading_ = false;
  bool writing_ = false;
  bool notify_on_close_ = true;
  std::mutex mutex_;
};

}  // namespace norv::ipc
