#pragma once
// The kernel object behind a pipe HANDLE: one connected socket and the peer's credentials,
// read once when the connection was made. The descriptor is closed with the object unless it
// was released to an I/O library.

#include <sys/types.h>

#include <atomic>
#include <optional>

#include "win/handles.h"

namespace standins::pipe {

class pipe_end : public handles::object {
 public:
  // Takes ownership of `fd`, a connected AF_UNIX stream socket, and reads SO_PEERCRED from it.
  explicit pipe_end(int fd);
  ~pipe_end() override;

  int descriptor() const { return fd_.load(); }
  int release() { return fd_.exchange(-1); }
  pid_t peer_pid() const { return peer_pid_; }
  // The peer's user id; nullopt when the kernel gave no credentials.
  std::optional<uid_t> peer_uid() const { return peer_uid_; }

 private:
  std::atomic<int> fd_;
  pid_t peer_pid_ = 0;
  std::optional<uid_t> peer_uid_;
};

// A new handle for `fd` (see pipe_end).
win::HANDLE make_handle(int fd);

}  // namespace standins::pipe
