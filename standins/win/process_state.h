#pragma once
// What the process stand-ins know of one process (private to standins_win).
//
// A process_state is shared by every handle on one process: the process and thread handles a
// start returns, and handles OpenProcess gives for the same child. It holds a pidfd, so the
// process id cannot be reused while the state lives. For a child we started it also reaps the
// child (once, under its mutex) and reads its exit-code file; when the last handle goes before
// that happened, the child is handed to the reaper thread, so it never stays a zombie.
//
// Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/handles.h"
#include "win/types.h"
#include "win/waits.h"

namespace standins::processes {

// The account and session a process runs as, and whether it belongs to this system root.
struct process_identity {
  std::string account;
  std::uint32_t session = 0;
  bool in_root = false;
};

// The identity an environment (a list of NAME=value entries) gives a process.
process_identity identity_from_environment(const std::vector<std::string>& environment);

// The identity of a running process from /proc/<pid>/environ; this process's own from its live
// state. Nothing when the environment cannot be read (another user's process, or gone).
std::optional<process_identity> identity_of_pid(pid_t pid);

class process_state {
 public:
  // A child this process started: it is reaped here, or by the reaper.
  process_state(pid_t pid, int pidfd, std::filesystem::path exit_file, process_identity identity);
  // A process opened by id: waited for, never reaped.
  process_state(pid_t pid, int pidfd);
  ~process_state();
  process_state(const process_state&) = delete;
  process_state& operator=(const process_state&) = delete;

  pid_t pid() const { return pid_; }
  bool is_child() const { return child_; }

  // WAIT_OBJECT_0 once the process has ended, else WAIT_TIMEOUT after `milliseconds`.
  win::DWORD wait(win::DWORD milliseconds);

  // STILL_ACTIVE while it runs; its exit code once it ended (a child is reaped on the first such
  // call). Nothing for an ended process we did not start.
  std::optional<win::DWORD> exit_code();

  // Whether a child has been reaped (its id may then name another process).
  bool reaped() const;

  // Sends SIGKILL; false with errno when the process cannot be signalled.
  bool kill();

  // For a child: as it was started. Else read from /proc while the process runs.
  std::optional<process_identity> identity() const;

 private:
  const pid_t pid_;
  const int pidfd_;
  const bool child_;
  const std::filesystem::path exit_file_;
  const process_identity child_identity_;

  mutable std::mutex mutex_;
  bool reaped_ = false;
  win::DWORD code_ = 0;
};

// A handle on a process (or on its main thread: a process start returns both).
class process_handle : public handles::object, public handles::waitable {
 public:
  process_handle(std::shared_ptr<process_state> state, win::DWORD access, bool thread)
      : state(std::move(state)), access(access), thread(thread) {}
  win::DWORD wait_for(win::DWORD milliseconds) override { return state->wait(milliseconds); }

  const std::shared_ptr<process_state> state;
  const win::DWORD access;
  const bool thread;
};

// The state behind a process handle (not a thread handle), or null with ERROR_INVALID_HANDLE.
std::shared_ptr<process_handle> find_process(win::HANDLE handle);

// Registers a child just started and returns its process and thread handles.
void register_child(const std::shared_ptr<process_state>& state, win::HANDLE* process, win::HANDLE* thread);

// The state of a child of ours that has not been reaped, if `pid` is one.
std::shared_ptr<process_state> find_child(pid_t pid);

// Takes over an unreaped child whose last handle went away: a background thread (started on
// first use) reaps it when it ends and removes its exit file. Owns `pidfd` from now on.
void hand_to_reaper(pid_t pid, int pidfd, std::filesystem::path exit_file);

}  // namespace standins::processes
