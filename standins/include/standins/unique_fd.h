#pragma once
// An owned POSIX file descriptor, closed when its owner goes away. Movable, not copyable; used
// by one thread at a time. It lives in the stand-in layer so that stand-ins which hand out
// descriptors (the root-only walk) and src/ share one type; src/ knows it as
// norv::filesystem::unique_fd (foundation/filesystem/unique_fd.h).

#include <unistd.h>

#include <utility>

namespace standins {

class unique_fd {
 public:
  explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now; false when close reports an error (for a written file, a lost write).
  bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
};

}  // namespace standins
