#pragma once
// A pipe server for tests and benchmarks: it listens on a named pipe (standins/named_pipe.h)
// and echoes every frame it reads (a 4-byte little-endian length and the payload) back on the
// same connection, one thread per connection, until the client closes it. Runs in-process on
// its own threads, or as the program `pipe-echo-peer`, whose executable a test can copy and
// sign so that the client sees a separate, signed process at the other end.
//
// Stop (also the destructor) stops accepting, ends every connection and joins its threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standins/named_pipe.h"

namespace testing_support {

class EchoPeer {
 public:
  struct Options {
    std::string pipe_name;
    int backlog = 16;
  };

  // Listens at once; throws std::system_error when the pipe cannot be made.
  explicit EchoPeer(Options options);
  ~EchoPeer();
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  void Stop();
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop();
  static void Echo(int fd);

  standins::pipe::listener listener_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> descriptors_;
  std::vector<std::thread> connection_threads_;
  std::thread accept_thread_;
};

}  // namespace testing_support
