#pragma once
// The run state of the stand-in services (win/services.h): one JSON file per service,
// <root>/.system/services/<name>.json, read and replaced only while the service's coordination
// lock (standins/coordination_lock.h) is held, so the processes of one root never see half a
// change.
//
//   {"state": 4, "pid": 1234, "startTicks": 5678, "exitCode": 0, "served": 2}
//
// `startTicks` is the process's start time from /proc/<pid>/stat, so a process id that was
// reused by another program is not taken for the service. `served` counts the records of the
// status script answered so far. Any thread.

#include <cstdint>
#include <string>

#include "standins/coordination_lock.h"

namespace standins::services {

struct run_state {
  std::uint32_t state = 1;  // SERVICE_STOPPED
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::uint32_t exit_code = 0;
  std::uint64_t served = 0;
};

// Holds the service's lock exclusively from construction to destruction (threads of one process
// included: each holder takes it itself), and makes the folder of the state files. Throws
// std::runtime_error when the lock is not had within 30 seconds.
class state_lock {
 public:
  explicit state_lock(const std::string& name);
  state_lock(const state_lock&) = delete;
  state_lock& operator=(const state_lock&) = delete;

 private:
  coordination::lock lock_;
};

// Under the lock: the state (a stopped one when there is no file yet), and its replacement.
run_state read_state(const std::string& name);
void write_state(const std::string& name, const run_state& state);
// Removes the state and the status script of a service that is gone.
void remove_state(const std::string& name);

// The start time of a live process (zombies count as gone), 0 when there is none.
std::uint64_t process_start_ticks(std::uint32_t pid);

}  // namespace standins::services
