#pragma once
// The kernel object behind an anonymous pipe end (private to standins_win): one descriptor,
// closed with the object, and whether a child may inherit it.

#include <unistd.h>

#include <atomic>

#include "win/handles.h"

namespace standins::pipes {

class pipe_end : public handles::object {
 public:
  pipe_end(int fd, bool inheritable) : fd_(fd), inheritable_(inheritable) {}
  ~pipe_end() override { ::close(fd_); }
  pipe_end(const pipe_end&) = delete;
  pipe_end& operator=(const pipe_end&) = delete;

  int descriptor() const { return fd_; }
  bool inheritable() const { return inheritable_.load(); }
  void set_inheritable(bool value) { inheritable_.store(value); }

 private:
  const int fd_;
  std::atomic<bool> inheritable_;
};

}  // namespace standins::pipes
