/*
 * Follows a process through its pidfd from running to a stored exit code. Waiting only polls the
 * pidfd and leaves a child unreaped; exit_code reaps it once and keeps the result for later calls.
 * Registered children can be found again by id, so handles opened later share the state and that
 * one reaping. If the last handle goes before the reaping, the destructor passes the pidfd and the
 * exit file on to the reaper.
 */
#include "process_state.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>

#include "pidfd.h"
#include "standins/exit_code.h"
#include "win/last_error.h"
#include "win/processes.h"

namespace standins::processes {
namespace {

constexpr win::DWORD kAccessViolation = 0xC0000005;
constexpr win::DWORD kControlCExit = 0xC000013A;

// The exit code a reaped child leaves: its exit file when that agrees with the status byte.
win::DWORD code_of(const siginfo_t& info, const std::filesystem::path& exit_file) {
  if (info.si_code == CLD_EXITED) {
    // The status carries only 8 bits of the code. A recorded 3010 has the low byte 194, so it is
    // believed with status 194 and ignored with status 7.
    const auto status = static_cast<win::DWORD>(info.si_status & 0xFF);
    const auto recorded = read_exit_code_file(exit_file);
    return recorded && (*recorded & 0xFF) == status ? *recorded : status;
  }
  // For a child that did not exit by itself, si_status holds the number of the signal that ended
  // it.
  switch (info.si_status) {
    case SIGKILL:
      return 15;  // what TerminateProcess asks for here
    case SIGABRT:
      return 3;
    case SIGSEGV:
    case SIGBUS:
      return kAccessViolation;
    default:
      return kControlCExit;
  }
}

void remove_file(const std::filesystem::path& file) {
  if (file.empty()) return;
  // The error code overload keeps a failed removal from throwing, as the exit code is already
  // known by then.
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

struct child_registry {
  std::mutex mutex;
  // Weak pointers, so that the registry does not keep a state alive and the last closed handle
  // still runs its destructor.
  std::map<pid_t, std::weak_ptr<process_state>> children;
};

child_registry& registry() {
  static auto* instance = new child_registry;  // never destroyed: handles may close during exit
  return *instance;
}

// Polls the pidfd for up to `milliseconds` (INFINITE: without end); true once it is readable.
bool poll_ended(int pidfd, win::DWORD milliseconds) {
  const bool forever = milliseconds == win::INFINITE;
  // A fixed end time, so polls interrupted by signals do not lengthen the whole wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    int timeout = -1;
    if (!forever) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      // A deadline already passed gives 0 and not a negative number, which poll would take as
      // endless. A wait longer than INT_MAX milliseconds is cut, and the loop polls again for the
      // rest.
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (!forever && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

process_state::process_state(pid_t pid, int pidfd, std::filesystem::path exit_file, process_identity identity)
    : pid_(pid),
      pidfd_(pidfd),
      child_(true),
      exit_file_(std::move(exit_file)),
      child_identity_(std::move(identity)) {}

process_state::process_state(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd), child_(false) {}

process_state::~process_state() {
  if (child_) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.children.find(pid_);
    // The id may have been reused by a newer child whose live entry now sits under the same key.
    // Only an expired entry is removed, so that child can still be found.
    if (it != r.children.end() && it->second.expired()) r.children.erase(it);
  }
  if (child_ && !reaped_) {
    // The reaper owns the pidfd from here, so the destructor returns before the close below.
    hand_to_reaper(pid_, pidfd_, exit_file_);
    return;
  }
  ::close(pidfd_);
}

win::DWORD process_state::wait(win::DWORD milliseconds) {
  if (reaped()) return win::WAIT_OBJECT_0;
  return poll_ended(pidfd_, milliseconds) ? win::WAIT_OBJECT_0 : win::WAIT_TIMEOUT;
}

bool process_state::reaped() const {
  std::lock_guard lock(mutex_);
  return reaped_;
}

std::optional<win::DWORD> process_state::exit_code() {
  // Held through the poll and the reaping, so two threads cannot both collect the child. The poll
  // does not wait, which keeps other callers from being held up.
  std::lock_guard lock(mutex_);
  if (reaped_) return code_;
  if (!poll_ended(pidfd_, 0)) return win::STILL_ACTIVE;
  if (!child_) return std::nullopt;
  siginfo_t info{};
  // WNOHANG keeps the call from blocking under the mutex, and a call interrupted by a signal is
  // simply repeated.
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) continue;
    return std::nullopt;  // reaped by someone else: the code is lost
  }
  // With WNOHANG, waitid also succeeds when there is nothing to collect and leaves si_pid at zero.
  // This works because `info` was zeroed beforehand.
  if (info.si_pid == 0) return win::STILL_ACTIVE;
  // The exit file is read here, so it may only be removed afterwards.
  code_ = code_of(info, exit_file_);
  reaped_ = true;
  remove_file(exit_file_);
  return code_;
}

bool process_state::kill() {
  if (reaped()) {
    // Callers read errno after a failure, and no system call has set it on this path.
    errno = ESRCH;
    return false;
  }
  return pidfd_send_signal(pidfd_, SIGKILL) == 0;
}

std::optional<process_identity> process_state::identity() const {
  if (child_) return child_identity_;
  return identity_of_pid(pid_);
}

std::shared_ptr<process_handle> find_process(win::HANDLE handle) {
  auto found = handles::find_shared_as<process_handle>(handle);
  // Thread handles have the same class as process handles, so the lookup finds them too and they
  // are turned away here.
  if (found && found->thread) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return found;
}

void register_child(const std::shared_ptr<process_state>& state, win::HANDLE* process, win::HANDLE* thread) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Assignment replaces an entry left under a reused id, where an insert would keep the old one.
    r.children[state->pid()] = state;
  }
  *process = handles::insert(std::make_shared<process_handle>(state, win::PROCESS_ALL_ACCESS, false));
  *thread = handles::insert(std::make_shared<process_handle>(state, win::PROCESS_ALL_ACCESS, true));
}

std::shared_ptr<process_state> find_child(pid_t pid) {
  std::shared_ptr<process_state> state;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.children.find(pid);
    // Gives null when the last handle is already gone, even if the entry has not been erased yet.
    if (it != r.children.end()) state = it->second.lock();
  }
  // Checked (and possibly released) outside the registry's lock, which its destructor takes.
  if (state && state->reaped()) state.reset();
  return state;
}

}  // namespace standins::processes
