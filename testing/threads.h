#pragma once
// Threads of this process as the kernel sees them, for concurrency tests that must know another
// thread has gone to sleep (blocked on a lock or waiting on a condition) before they go on: a
// deadlock test makes the fatal interleaving certain this way instead of hoping for it.

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/waits.h"

namespace testing_support {

inline pid_t CurrentThreadId() { return ::gettid(); }

// The calling thread's name as the kernel keeps it (at most 15 characters).
inline std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// True while thread `tid` of this process sleeps (state S or D in /proc).
inline bool IsThreadSleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  const std::string line = text.str();
  // "tid (name) S ...": the name may hold blanks and parentheses, the state follows the last ")".
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
  const char state = line[name_end + 2];
  return state == 'S' || state == 'D';
}

// Waits until thread `tid` sleeps; false when it still runs after `limit`.
inline bool WaitUntilThreadSleeps(pid_t tid, std::chrono::milliseconds limit = kGenerousWait) {
  return WaitUntil([tid] { return IsThreadSleeping(tid); }, limit);
}

// Waits until thread `tid` of this process has ended (for a detached thread that a test must
// not leave running); false when it is still there after `limit`.
inline bool WaitUntilThreadEnds(pid_t tid, std::chrono::milliseconds limit = kGenerousWait) {
  return WaitUntil([tid] { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0; },
                   limit);
}

}  // namespace testing_support
