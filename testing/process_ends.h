#pragma once
// Bounded waits for the end of processes a test started but holds no handle of: a detached child
// known only by its id (a tool's journal line names it), and whatever still runs a program out of
// the test's system root when the root goes. A test must not end before such a process: one that
// waits for an event or a file of the test would wait for ever once they are gone.
//
// A process is held through a pidfd, so that a wait or a kill reaches that process and never one
// that takes its number later, whoever reaps it (the stand-in layer reaps detached children on a
// thread of its own). One thread only (the test's).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "standins/unique_fd.h"
#include "testing/waits.h"

namespace testing_support {

class awaited_process {
 public:
  // Holds process `pid`. Make it while the process cannot have ended yet (it waits for something
  // the test still holds): a number whose process is gone cannot be held, and fails the test.
  explicit awaited_process(pid_t pid);
  // A process still running is ended with SIGKILL and waited for (bounded): a test that returns
  // early leaves nothing behind.
  ~awaited_process();
  awaited_process(const awaited_process&) = delete;
  awaited_process& operator=(const awaited_process&) = delete;

  // Whether the process ended within `limit`.
  bool wait_for_end(std::chrono::milliseconds limit = kGenerousWait);

 private:
  pid_t pid_;
  standins::unique_fd pidfd_;
};

// Waits until no process runs a program file below `folder`, at most `limit`; then ends those
// still running with SIGKILL and waits for their end (bounded). Returns one line for each process
// that had to be ended ("<pid> <command line>"), none when all had ended in time. Throws
// std::invalid_argument for a folder that every program runs from below: the empty one and the
// root, however spelt ("/", "//", "/tmp/..").
std::vector<std::string> end_processes_running_from(const std::filesystem::path& folder,
                                                    std::chrono::milliseconds limit);

}  // namespace testing_support
