#include "testing/process_ends.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// glibc 2.36 declares its pidfd wrappers without C linkage, so they are called through syscall(2).
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfd_kill(int pidfd) { (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// Whether the process has ended (a zombie counts: it runs nothing any more), waiting at most
// until `deadline`.
bool ended_by(int pidfd, clock_type::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
    pollfd ready{pidfd, POLLIN, 0};
    const int rc = ::poll(&ready, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // not a process descriptor: nothing left to wait for
  }
}

bool ended(int pidfd) { return ended_by(pidfd, clock_type::now()); }

// The program file process `pid` runs; empty for a zombie, a kernel thread or one not ours to see.
std::string program_of(pid_t pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Its arguments joined by blanks. Read with plain system calls: a process that is reaped meanwhile
// makes the read fail (ESRCH), which a stream would throw from a destructor's call.
std::string command_line_of(pid_t pid) {
  const standins::unique_fd file(
      ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char buffer[4096];
  for (ssize_t n; file.valid() && (n = ::read(file.get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

struct found_process {
  pid_t pid;
  standins::unique_fd pidfd;
  std::string description;
};

// Every process that runs a program file below a folder; `prefix` is the folder's path and a slash.
std::vector<found_process> processes_running_from(const std::string& prefix) {
  std::vector<found_process> found;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    if (program_of(pid).rfind(prefix, 0) != 0) continue;
    standins::unique_fd pidfd(pidfd_open(pid));
    if (!pidfd.valid()) continue;  // gone meanwhile
    // The number may have passed to another process between the look and the open: look again,
    // and believe it only while the process held still runs.
    if (program_of(pid).rfind(prefix, 0) != 0 || ended(pidfd.get())) continue;
    found.push_back({pid, std::move(pidfd), std::to_string(pid) + " " + command_line_of(pid)});
  }
  return found;
}

}  // namespace

awaited_process::awaited_process(pid_t pid) : pid_(pid), pidfd_(pidfd_open(pid)) {
  EXPECT_TRUE(pidfd_.valid()) << "process " << pid << " is gone already";
}

awaited_process::~awaited_process() {
  if (!pidfd_.valid() || ended(pidfd_.get())) return;
  pidfd_kill(pidfd_.get());
  EXPECT_TRUE(ended_by(pidfd_.get(), clock_type::now() + kGenerousWait))
      << "process " << pid_ << " survives SIGKILL";
}

bool awaited_process::wait_for_end(milliseconds limit) {
  return pidfd_.valid() && ended_by(pidfd_.get(), clock_type::now() + limit);
}

std::vector<std::string> end_processes_running_from(const std::filesystem::path& folder, milliseconds limit) {
  // Below no folder at all, or below "/", every program runs: such a call would kill every
  // process this account can see.
  if (folder.lexically_normal().relative_path().empty())
    throw std::invalid_argument("end_processes_running_from: every program runs from below '" +
                                folder.string() + "'");
  const std::string prefix = (folder / "").string();
  std::vector<std::string> ended_here;
  const auto deadline = clock_type::now() + limit;
  // A process that still runs may start another from the folder before it ends: look again until
  // a look finds no other. One that survives its SIGKILL is reported once, not waited for again.
  std::set<pid_t> seen;
  for (bool found_other = true; found_other;) {
    found_other = false;
    for (auto& process : processes_running_from(prefix)) {
      if (!seen.insert(process.pid).second) continue;
      found_other = true;
      if (ended_by(process.pidfd.get(), deadline)) continue;
      pidfd_kill(process.pidfd.get());
      EXPECT_TRUE(ended_by(process.pidfd.get(), clock_type::now() + kGenerousWait))
          << "process " << process.description << " survives SIGKILL";
      ended_here.push_back(std::move(process.description));
    }
  }
  return ended_here;
}

}  // namespace testing_support
