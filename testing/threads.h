#pragma once
// Threads of this process as the kernel sees them, for concurrency tests that must know another
// thread has gone to sleep (blocked on a lock or waiting on a condition) before they go on: a
// deadlock test makes the fatal interleaving certain this way instead of hoping for it.

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/waits.h"

namespace testing_support {

inline pid_t CurrentThreadId() { return ::gettid(); }

// The calling thread's name as the kernel keeps it (at most 15 characters).
inline std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The state letter of thread `tid` of this process in /proc (R, S, D, ...); 0 when it is gone.
inline char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  const std::string line = text.str();
  // "tid (name) S ...": the name may hold blanks and parentheses, the state follows the last ")".
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return 0;
  return line[name_end + 2];
}

// True while thread `tid` of this process sleeps (state S or D in /proc).
inline bool IsThreadSleeping(pid_t tid) {
  const char state = ThreadState(tid);
  return state == 'S' || state == 'D';
}

// The threads of this process whose kernel name (at most 15 characters) starts with `prefix`
// (every thread for an empty one), each told as "<name> (tid <tid>, <state>)": for a test that
// waits for threads to go and names those that stay.
inline std::vector<std::string> ThreadsNamed(const std::string& prefix = {}) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string tid = task.path().filename().string();
    const char state = ThreadState(static_cast<pid_t>(std::stoi(tid)));
    if (state == 0) continue;  // gone meanwhile
    found.push_back(name + " (tid " + tid + ", " + state + ")");
  }
  return found;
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
