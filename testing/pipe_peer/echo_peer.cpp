/*
 * Serves each accepted pipe connection on its own thread and sends every complete frame back
 * unchanged. The accept loop turns a pipe handle into a socket descriptor, records it and starts
 * its echo thread under one lock, the same lock under which Stop shuts the descriptors down. The
 * descriptors stay open until Stop has joined the threads, so the system cannot reuse a number
 * that a thread still reads.
 */
#include "testing/pipe_peer/echo_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "win/handles.h"

namespace testing_support {
namespace {

bool ReadAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

EchoPeer::EchoPeer(Options options) : listener_(options.pipe_name, options.backlog) {
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

EchoPeer::~EchoPeer() { Stop(); }

void EchoPeer::Stop() {
  // The exchange lets one caller through, so the destructor returns at once after an explicit
  // Stop.
  if (stopping_.exchange(true)) return;
  listener_.shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : descriptors_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connection_threads_);
  }
  for (auto& thread : threads) thread.join();
  std::lock_guard lock(mutex_);
  for (const int fd : descriptors_) ::close(fd);
  descriptors_.clear();
}

void EchoPeer::AcceptLoop() {
  while (!stopping_) {
    const win::HANDLE pipe = listener_.accept();
    if (pipe == win::INVALID_HANDLE_VALUE) return;
    const int fd = standins::pipe::release_descriptor(pipe);
    win::CloseHandle(pipe);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // A connection that arrives while Stop is beginning is closed here and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    descriptors_.push_back(fd);
    connection_threads_.emplace_back([fd] { Echo(fd); });
  }
}

void EchoPeer::Echo(int fd) {
  std::vector<std::uint8_t> frame;
  for (;;) {
    std::uint8_t header[4];
    if (!ReadAll(fd, header, sizeof header)) return;
    // Header bytes 05 01 00 00 give 5 + 256 = 261, so the frame takes 265 bytes.
    const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                                 std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    frame.resize(4 + std::size_t{length});
    std::copy(header, header + 4, frame.begin());
    if (!ReadAll(fd, frame.data() + 4, length)) return;
    if (!WriteAll(fd, frame.data(), frame.size())) return;
  }
}

}  // namespace testing_support
