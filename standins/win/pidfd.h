#pragma once
// pidfd system calls (private to standins_win). Called through syscall(2): glibc 2.36's
// <sys/pidfd.h> declares them without C linkage, so C++ cannot link against its wrappers.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace standins::processes {

// A close-on-exec descriptor for the process, or -1 with errno.
inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace standins::processes
