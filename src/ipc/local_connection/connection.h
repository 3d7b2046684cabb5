#pragma once
// One framed connection over a named pipe: each frame is a 4-byte little-endian payload length
// and the payload. Held through shared pointers; every completion callback runs on the I/O
// thread of the local client that made the connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc/local_connection/error_code.h"
#include "ipc/local_connection/log.h"
#include "ipc/local_connection/remote_info.h"

namespace norv::local_connection {

class Connection {
 public:
  using ReadCallback = std::function<void(ErrorCode, const std::vector<std::uint8_t>&)>;
  using WriteCallback = std::function<void(ErrorCode)>;

  virtual void AddSink(std::unique_ptr<Log::SinkInterface> sink) = 0;

  // Reads one frame and calls `onRead` once. The buffer belongs to the connection and means
  // something only during the call and only with Success. One read at a time.
  virtual void AsyncRead(const ReadCallback& onRead) = 0;

  // Copies `bytes` and queues them as one frame; `onWritten` runs once when the frame was
  // written or failed. Frames leave in call order.
  virtual void Write(const std::vector<std::uint8_t>& bytes, const WriteCallback& onWritten) = 0;

  // Closes the pipe once, on the I/O thread; pending operations then fail.
  virtual void Close() = 0;

  virtual std::string Description() = 0;
  virtual RemoteInfo GetRemoteInfo() = 0;

  virtual ~Connection() = default;
};

}  // namespace norv::local_connection
