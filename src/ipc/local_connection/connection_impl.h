#pragma once
// The connection over one pipe handle (see connection.h). The local client makes it, binds the
// opened pipe (Assign), stores the peer record (SetRemoteInfo) and hands it out wrapped.
//
// Every completion, the write queue and the close step run on the connection's strand of the
// client's I/O context, so they never overlap. AsyncRead, Write, Close, Description and
// GetRemoteInfo may be called from any thread; AddSink, Assign and SetRemoteInfo before the
// connection is shared. Must be owned by a std::shared_ptr: pending operations keep it alive.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>

#include "ipc/local_connection/connection.h"
#include "win/types.h"

namespace norv::local_connection::impl {

class ConnectionImpl : public Connection, public std::enable_shared_from_this<Connection> {
 public:
  using ClosedCallback = std::function<void(std::shared_ptr<Connection>)>;

  // `max_buffer_size` is the largest payload read or written (at most 4294967295, the most a
  // frame length can say; larger values act as that).
  ConnectionImpl(asio::io_context& context, std::uint64_t max_buffer_size, ClosedCallback closed_callback);
  ~ConnectionImpl() override;

  // Binds an open pipe handle: its socket now belongs to the connection, which also closes the
  // handle. Throws std::system_error naming "assign" when a handle is already bound or the socket
  // cannot join the I/O context (the socket is closed then; the caller still closes the handle).
  void Assign(win::HANDLE handle);

  // Stores the peer record and builds its description from it and the bound handle.
  void SetRemoteInfo(const RemoteInfo& info);

  void AddSink(std::unique_ptr<Log::SinkInterface> sink) override;
  void AsyncRead(const ReadCallback& onRead) override;
  // Throws std::runtime_error for more than the maximum; nothing is queued then.
  void Write(const std::vector<std::uint8_t>& bytes, const WriteCallback& onWritten) override;
  void Close() override;
  std::string Description() override;
  RemoteInfo GetRemoteInfo() override;

 private:
  struct PendingWrite {
    std::vector<std::uint8_t> payload;
    WriteCallback onWritten;
  };

  std::shared_ptr<ConnectionImpl> Self();
  void ReadHeader(const ReadCallback& onRead);
  void OnHeaderRead(const std::error_code& error, std::size_t bytes, const ReadCallback& onRead);
  void StartFrame();
  void OnHeaderWritten(const std::error_code& error);
  void OnPayloadWritten(const std::error_code& error, std::size_t bytes);
  void FinishFrame(ErrorCode code);
  void CloseNow();
  void ReleaseHandle();

  asio::local::stream_protocol::socket socket_;
  asio::strand<asio::io_context::executor_type> strand_;
  const std::uint64_t max_buffer_size_;
  std::array<std::uint8_t, 4> incoming_header_{};
  std::uint32_t incoming_length_ = 0;
  std::vector<std::uint8_t> read_buffer_;
  bool writing_ = false;
  std::array<std::uint8_t, 4> outgoing_header_{};
  std::uint32_t outgoing_length_ = 0;
  std::deque<PendingWrite> write_queue_;
  Log log_;
  ClosedCallback closed_callback_;
  std::atomic<bool> closing_{false};
  RemoteInfo remote_info_;
  win::HANDLE handle_ = nullptr;
};

}  // namespace norv::local_connection::impl
