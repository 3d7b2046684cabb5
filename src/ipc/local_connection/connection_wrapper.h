#pragma once
// What users of a client connection receive: a Connection that forwards to the real one while it
// exists and does nothing once it is gone (callbacks then never run), so that users cannot keep
// the client's connection alive. Any thread.

#include <memory>

#include "ipc/local_connection/connection.h"

namespace norv::local_connection::impl {

class ConnectionWrapper : public Connection {
 public:
  explicit ConnectionWrapper(std::weak_ptr<Connection> target) : target_(std::move(target)) {}

  void AddSink(std::unique_ptr<Log::SinkInterface> sink) override;
  void AsyncRead(const ReadCallback& onRead) override;
  void Write(const std::vector<std::uint8_t>& bytes, const WriteCallback& onWritten) override;
  void Close() override;
  std::string Description() override;
  RemoteInfo GetRemoteInfo() override;

 private:
  std::weak_ptr<Connection> target_;
};

}  // namespace norv::local_connection::impl
