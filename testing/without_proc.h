#pragma once
// Test code run where /proc is missing, as in a container or a mount namespace that mounts none:
// the code runs on a thread of its own whose mount namespace, private to that thread, has an empty
// tmpfs over /proc, so that /proc/self/fd and /dev/fd (a link into /proc) lead nowhere. Processes
// the code starts inherit that namespace; the rest of the test process keeps its /proc. Threads
// the code starts for the process's lifetime (the reaper of children, say) keep the namespace too.
//
// Making a mount namespace needs root (CAP_SYS_ADMIN); where it is refused, the code does not run
// and the reason comes back, for the test to skip with. Call from the test's main thread.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

// Runs `body` without /proc and returns once it is done: nothing when it ran, else why it could
// not.
inline std::optional<std::string> RunWithoutProc(const std::function<void()>& body) {
  std::optional<std::string> refused;
  std::thread thread([&] {
    auto refuse = [&](const char* step) { refused = std::string(step) + ": " + std::strerror(errno); };
    // A mount namespace of this thread's own (CLONE_NEWNS takes the thread's file-system state
    // with it, which a thread of a multi-threaded process may unshare), whose mounts never reach
    // the namespace it came from.
    if (::unshare(CLONE_NEWNS) != 0) return refuse("cannot make a mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return refuse("cannot make the new mount namespace private");
    if (::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=16k,mode=0555") != 0)
      return refuse("cannot mount a tmpfs over /proc");
    if (::access("/proc/self", F_OK) == 0 || ::access("/dev/fd/0", F_OK) == 0) {
      refused = "/proc is still reachable";
      return;
    }
    body();
  });
  thread.join();
  return refused;
}

}  // namespace testing_support
