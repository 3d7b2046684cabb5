// The reaper: a background thread that waits for children whose handles were all closed before
// anyone waited for them, reaps each as it ends and removes its exit-code file, so no detached
// child stays a zombie. It starts with the first child it gets and lives as long as the process.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "process_state.h"

namespace standins::processes {
namespace {

class reaper {
 public:
  void adopt(pid_t pid, int pidfd, std::filesystem::path exit_file) {
    std::lock_guard lock(mutex_);
    entries_.push_back({pid, pidfd, std::move(exit_file)});
    if (!started_) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

 private:
  struct entry {
    pid_t pid;
    int pidfd;
    std::filesystem::path exit_file;
  };

  void run() {
    while (true) {
      std::vector<pollfd> watched;
      {
        std::lock_guard lock(mutex_);
        watched.push_back({wake_, POLLIN, 0});
        for (const auto& e : entries_) watched.push_back({e.pidfd, POLLIN, 0});
      }
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[0].revents) {
        std::uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
      }
      for (std::size_t i = 1; i < watched.size(); ++i)
        if (watched[i].revents) reap(watched[i].fd);
    }
  }

  void reap(int pidfd) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return;  // not ended after all
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->pidfd != pidfd) continue;
      ::close(it->pidfd);
      std::error_code ignored;
      if (!it->exit_file.empty()) std::filesystem::remove(it->exit_file, ignored);
      entries_.erase(it);
      return;
    }
  }

  std::mutex mutex_;
  std::vector<entry> entries_;
  int wake_ = -1;
  bool started_ = false;
};

}  // namespace

void hand_to_reaper(pid_t pid, int pidfd, std::filesystem::path exit_file) {
  static auto* instance = new reaper;  // never destroyed: its thread runs until the process ends
  instance->adopt(pid, pidfd, std::move(exit_file));
}

}  // namespace standins::processes
