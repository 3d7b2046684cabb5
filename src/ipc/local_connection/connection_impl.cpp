/*
 * Carries length-prefixed frames over a stream socket in both directions. A read is two chained
 * steps: ReadHeader fetches the four length bytes, then OnHeaderRead checks them and reads the
 * payload. Writes wait in a queue with one frame in flight: StartFrame sends the length,
 * OnHeaderWritten the payload, and FinishFrame removes the entry and tells the caller. Operations
 * in flight hold a shared pointer to the connection, whereas a posted close holds only a weak one.
 */
#include "ipc/local_connection/connection_impl.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "standins/named_pipe.h"
#include "standins/windows_error.h"
#include "win/handles.h"
#include "win/last_error.h"

namespace norv::local_connection::impl {
namespace {

using Level = Log::Level;

// Each byte is widened to 32 unsigned bits before its shift, so a top byte of 128 or more never
// reaches a sign bit. The bytes 2, 0, 0, 0 give 2, and 0, 4, 0, 0 give 1024.
std::uint32_t ReadLittleEndian32(const std::array<std::uint8_t, 4>& bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

std::array<std::uint8_t, 4> LittleEndian32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

}  // namespace

ConnectionImpl::ConnectionImpl(asio::io_context& context, std::uint64_t max_buffer_size,
                               ClosedCallback closed_callback)
    : socket_(context),
      strand_(asio::make_strand(context)),
      max_buffer_size_(std::min<std::uint64_t>(max_buffer_size, std::numeric_limits<std::uint32_t>::max())),
      closed_callback_(std::move(closed_callback)) {}

// Covers a connection dropped without Close. The closed callback is not called here, since no
// shared pointer to the object can be made any more.
ConnectionImpl::~ConnectionImpl() {
  std::error_code ignored;
  socket_.close(ignored);
  ReleaseHandle();
}

std::shared_ptr<ConnectionImpl> ConnectionImpl::Self() {
  // The shared_from_this base is declared for Connection, so the pointer has to be cast back down.
  return std::static_pointer_cast<ConnectionImpl>(shared_from_this());
}

void ConnectionImpl::Assign(win::HANDLE handle) {
  if (socket_.is_open()) throw std::system_error(asio::error::already_open, "assign");
  const int fd = standins::pipe::release_descriptor(handle);
  if (fd < 0) throw std::system_error(standins::make_windows_error(win::GetLastError()), "assign");
  std::error_code error;
  socket_.assign(asio::local::stream_protocol(), fd, error);
  // A failed assign leaves the descriptor with this function, which must close it. handle_ is set
  // only after success, so the destructor does not close a handle that the caller still owns.
  if (error) {
    ::close(fd);
    throw std::system_error(error, "assign");
  }
  handle_ = handle;
}

// Call it after Assign: the description is built once, with the handle bound at that moment, and
// replaces whatever description `info` carried.
void ConnectionImpl::SetRemoteInfo(const RemoteInfo& info) {
  remote_info_ = info;
  remote_info_.description = DescribeConnection(this, handle_, info);
}

void ConnectionImpl::AddSink(std::unique_ptr<Log::SinkInterface> sink) { log_.AddSink(std::move(sink)); }

std::string ConnectionImpl::Description() { return remote_info_.description; }

RemoteInfo ConnectionImpl::GetRemoteInfo() { return remote_info_; }

void ConnectionImpl::AsyncRead(const ReadCallback& onRead) {
  log_.Print(Level::Debug, "AsyncRead start...");
  // The read starts on the strand, so it never touches the socket while a close or a write
  // completion does.
  asio::dispatch(strand_, [self = Self(), onRead] { self->ReadHeader(onRead); });
}

void ConnectionImpl::ReadHeader(const ReadCallback& onRead) {
  asio::async_read(
      socket_, asio::buffer(incoming_header_),
      asio::bind_executor(strand_, [self = Self(), onRead](const std::error_code& error, std::size_t n) {
        self->OnHeaderRead(error, n, onRead);
      }));
}

void ConnectionImpl::OnHeaderRead(const std::error_code& error, std::size_t bytes,
                                  const ReadCallback& onRead) {
  log_.Print(Level::Debug, Log::Format("async_read 1 comes back. ErrorCodeValue:%ld Bytes:%ld",
                                       static_cast<long>(error.value()), static_cast<long>(bytes)));
  if (error) {
    log_.Print(Level::Error,
               Log::Format("Errorcode: %ld %s", static_cast<long>(error.value()), error.message().c_str()));
    onRead(ToErrorCode(error), read_buffer_);
    return;
  }
  if (bytes != incoming_header_.size()) {
    onRead(ErrorCode::IncompleteTransfer, read_buffer_);
    return;
  }
  incoming_length_ = ReadLittleEndian32(incoming_header_);
  // The length is checked before the resize, so a peer's header cannot make the buffer grow past
  // the maximum. A payload of exactly the maximum is accepted.
  if (incoming_length_ > max_buffer_size_) {
    // The payload stays unread: the stream is out of step, and the user closes the connection.
    log_.Print(Level::Error,
               Log::Format("Buffer size (%ld) exceeds maximum buffer size (%ld)",
                           static_cast<long>(incoming_length_), static_cast<long>(max_buffer_size_)));
    onRead(ErrorCode::MessageTooLarge, read_buffer_);
    return;
  }
  log_.Print(Level::Debug,
             Log::Format("Connection: read of %ld bytes pending...", static_cast<long>(incoming_length_)));
  read_buffer_.resize(incoming_length_);
  asio::async_read(
      socket_, asio::buffer(read_buffer_),
      asio::bind_executor(strand_, [self = Self(), onRead](const std::error_code& error, std::size_t n) {
        self->log_.Print(Level::Debug,
                         Log::Format("Connection: async_read completed. ErrorCodeValue:%ld Bytes:%ld",
                                     static_cast<long>(error.value()), static_cast<long>(n)));
        // The count is tested before the error: if 3 of 10 payload bytes arrive before the stream
        // ends, the result is IncompleteTransfer, not the end-of-stream error. The callback may
        // start the next read at once, because that first fills only the header array;
        // read_buffer_ changes in a later handler on the strand.
        onRead(n == self->incoming_length_ ? ToErrorCode(error) : ErrorCode::IncompleteTransfer,
               self->read_buffer_);
      }));
}

void ConnectionImpl::Write(const std::vector<std::uint8_t>& bytes, const WriteCallback& onWritten) {
  // Checked on the caller's thread, so an oversized write throws there and its callback never
  // runs.
  if (bytes.size() > max_buffer_size_) {
    throw std::runtime_error("cannot write buffers larger than configured maximum size");
  }
  // Posting, unlike dispatching, keeps a Write made inside a callback from starting a frame before
  // that callback has returned.
  asio::post(strand_, [self = Self(), bytes, onWritten] {
    self->write_queue_.push_back({bytes, onWritten});
    if (!self->writing_) self->StartFrame();
  });
}

// Needs a non-empty queue and no frame in flight. The length and its bytes are members because the
// socket reads them after this function has returned.
void ConnectionImpl::StartFrame() {
  writing_ = true;
  outgoing_length_ = static_cast<std::uint32_t>(write_queue_.front().payload.size());
  outgoing_header_ = LittleEndian32(outgoing_length_);
  asio::async_write(socket_, asio::buffer(outgoing_header_),
                    asio::bind_executor(strand_, [self = Self()](const std::error_code& error, std::size_t) {
                      self->OnHeaderWritten(error);
                    }));
}

void ConnectionImpl::OnHeaderWritten(const std::error_code& error) {
  if (error) {
    // Only this frame fails; the rest of the queue waits for the next Write to restart it.
    FinishFrame(ToErrorCode(error));
    return;
  }
  // The payload is sent straight from the queue's front entry. Later Writes may append meanwhile,
  // since push_back on a deque does not move existing elements.
  asio::async_write(
      socket_, asio::buffer(write_queue_.front().payload),
      asio::bind_executor(strand_, [self = Self()](const std::error_code& error, std::size_t n) {
        self->OnPayloadWritten(error, n);
      }));
}

void ConnectionImpl::OnPayloadWritten(const std::error_code& error, std::size_t bytes) {
  // As with reads, a short count outranks the error. The next frame starts only after this one's
  // callback has returned.
  FinishFrame(bytes == outgoing_length_ ? ToErrorCode(error) : ErrorCode::IncompleteTransfer);
  if (!writing_ && !write_queue_.empty()) StartFrame();
}

void ConnectionImpl::FinishFrame(ErrorCode code) {
  // The entry leaves the queue before its callback runs, so a callback that throws leaves the
  // queue consistent.
  const WriteCallback onWritten = std::move(write_queue_.front().onWritten);
  write_queue_.pop_front();
  writing_ = false;
  onWritten(code);
}

void ConnectionImpl::Close() {
  if (closing_.exchange(true)) return;
  // The weak pointer keeps a queued close from prolonging the connection's life. If the last owner
  // lets go first, the destructor releases the socket and handle instead, and the closed callback
  // does not run.
  asio::post(strand_, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) static_cast<ConnectionImpl*>(self.get())->CloseNow();
  });
}

void ConnectionImpl::CloseNow() {
  if (socket_.is_open()) {
    std::error_code error;
    socket_.close(error);
    if (error) {
      const std::system_error failure(error, "close");
      log_.Print(Level::Warning,
                 Log::Format("Deleting the socket upon closing the connection threw: %s", failure.what()));
    }
  }
  ReleaseHandle();
  // Called last, so the owner is told only when the socket and the handle are already released.
  if (closed_callback_) closed_callback_(shared_from_this());
}

void ConnectionImpl::ReleaseHandle() {
  // Clearing the handle makes a second call harmless: after CloseNow the destructor finds null and
  // closes nothing.
  if (handle_) win::CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace norv::local_connection::impl
