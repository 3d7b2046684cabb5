/*
 * Starts a program with posix_spawn, its output and error joined on one pipe, and follows it from
 * the test's thread by short polls. The constructor leaves the pipe's read end and a process group
 * numbered like the child, which the destructor ends. Both waiting methods read through read_some
 * into one shared buffer, so lines that came in during wait_for_exit can still be found by a later
 * wait_for_line.
 */
#include "testing/script_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/waits.h"

extern char** environ;

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// Cut off at 0, because poll takes a negative time as no limit. Fractions are dropped too: 0.7 ms
// left gives 0, a look without waiting.
milliseconds left_until(clock_type::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
  return left.count() > 0 ? left : milliseconds(0);
}

}  // namespace

ScriptProcess::ScriptProcess(std::vector<std::string> argv,
                             const std::map<std::string, std::string>& environment,
                             const std::filesystem::path& folder) {
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // An overridden entry is left out, so that a program cannot find the inherited value in place
    // of the new one. "PATH=/bin" is looked up as "PATH".
    if (!environment.contains(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> argv_pointers, environment_pointers;
  for (auto& word : argv) argv_pointers.push_back(word.data());
  argv_pointers.push_back(nullptr);
  // Taken once `entries` is complete: a push_back may move the strings and leave earlier pointers
  // dangling.
  for (auto& entry : entries) environment_pointers.push_back(entry.data());
  environment_pointers.push_back(nullptr);

  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 asks for a new group numbered with the child's own pid; the destructor's kill and
  // waitpid on -pid_ count on it.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int started = ::posix_spawn(&pid_, argv_pointers[0], &actions, &attributes, argv_pointers.data(),
                                    environment_pointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  output_fd_ = pipe[0];
  if (started != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": error " << started;
    pid_ = -1;
  }
}

ScriptProcess::~ScriptProcess() {
  if (output_fd_ >= 0) ::close(output_fd_);
  // A pid_ of -1 would turn the kill below on process 1, and 0 on the test's own group.
  if (pid_ <= 0) return;
  // Whatever is left of the group, the processes this one adopted included, ends and is reaped.
  ::kill(-pid_, SIGKILL);
  // Each look reaps the members that have ended, and signal 0 fails with ESRCH once the group is
  // empty. A process is adopted only after its parent's end, so one look may not be enough.
  const bool all_ended = WaitUntil([this] {
    while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
    }
    return ::kill(-pid_, 0) != 0 && errno == ESRCH;
  });
  EXPECT_TRUE(all_ended) << "a process the script started still runs";
}

ScriptProcess::read_result ScriptProcess::read_some(milliseconds wait) {
  pollfd ready{output_fd_, POLLIN, 0};
  // poll skips a negative descriptor and would report nothing, which would keep the callers
  // waiting until their deadline.
  if (output_fd_ < 0) return read_result::end;
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return read_result::nothing;
  char buffer[4096];
  const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return read_result::nothing;
  if (n <= 0) return read_result::end;
  output_.append(buffer, static_cast<std::size_t>(n));
  return read_result::data;
}

std::optional<std::string> ScriptProcess::wait_for_line(std::string_view text, milliseconds limit) {
  const auto deadline = clock_type::now() + limit;
  while (true) {
    // Complete lines only, each looked at once.
    for (std::size_t end; (end = output_.find('\n', scanned_)) != std::string::npos;) {
      const std::string line = output_.substr(scanned_, end - scanned_);
      // Moves past a matching line too, so a later call does not return it again: with "a\nb\n", a
      // wait for "a" sets this to 2 and the next starts at "b".
      scanned_ = end + 1;
      if (line.find(text) != std::string::npos) return line;
    }
    if (clock_type::now() >= deadline) return std::nullopt;
    if (read_some(std::min(left_until(deadline), milliseconds(100))) == read_result::end) return std::nullopt;
  }
}

int ScriptProcess::wait_for_exit(milliseconds limit) {
  const auto deadline = clock_type::now() + limit;
  bool open = true;
  while (!exited_ && pid_ > 0) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    if (clock_type::now() >= deadline) return -1;
    // The end is the script's exit, not the pipe's: a process the script started may hold the
    // pipe open after it.
    if (open) {
      open = read_some(std::min(left_until(deadline), milliseconds(10))) != read_result::end;
    } else {
      // At the pipe's end read_some returns at once, so without this pause the loop would spin.
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  // What the script wrote before its end.
  while (open) open = read_some(milliseconds(0)) == read_result::data;
  return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool wait_for_end(pid_t pid, milliseconds limit) {
  return WaitUntil([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
}

void write_shell_program(const std::filesystem::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(file, std::filesystem::perms(0755));
}

}  // namespace testing_support
