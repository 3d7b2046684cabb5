#pragma once
// Test support for the program's entry and its single-instance lock: a separate process that owns
// the lock's mutex (testing/installer_harness/lock_holder.cpp), reading the log file a run writes
// when file logging is switched on, and one run of the built program as its own process.
//
// Construct on the test's main thread with the system root in place; the holder and the program
// inherit the process's identity and so its logon session.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standins/spawn.h"
#include "testing/waits.h"
#include "win/handles.h"
#include "win/processes.h"
#include "win/waits.h"

extern char** environ;

namespace plugin_installer_app_testing {

namespace fs = std::filesystem;

class lock_holder {
 public:
  // Starts the holder on `name` and waits until it owns the mutex; with `release_after_ms` >= 0
  // it releases the mutex that long after getting it. With `session` it runs in that logon
  // session (NORV_SESSION) instead of this process's.
  lock_holder(const fs::path& folder, const std::string& name, int release_after_ms = -1,
              const std::string& session = {})
      : ready_(folder / "lock-holder.ready") {
    fs::create_directories(folder);
    std::vector<std::string> arguments{name, ready_.string()};
    if (release_after_ms >= 0) arguments.push_back(std::to_string(release_after_ms));
    standins::spawn_options options;
    if (!session.empty()) {
      std::vector<std::string> environment;
      for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::string(*entry).rfind("NORV_SESSION=", 0) != 0) environment.emplace_back(*entry);
      environment.push_back("NORV_SESSION=" + session);
      options.environment = std::move(environment);
    }
    if (!standins::spawn(NORV_LOCK_HOLDER, arguments, options, &process_))
      throw std::runtime_error("lock-holder could not be started");
    if (!testing_support::WaitUntil([&] { return fs::exists(ready_); })) {
      kill();
      throw std::runtime_error("lock-holder did not take the mutex");
    }
  }
  ~lock_holder() { kill(); }
  lock_holder(const lock_holder&) = delete;
  lock_holder& operator=(const lock_holder&) = delete;

  // Ends the holder with SIGKILL (a mutex it owns is abandoned) and waits until it is gone.
  void kill() {
    if (process_.hProcess == nullptr) return;
    win::TerminateProcess(process_.hProcess, 1);
    win::WaitForSingleObject(process_.hProcess, 20'000);
    win::CloseHandle(process_.hThread);
    win::CloseHandle(process_.hProcess);
    process_ = {};
  }
  bool released() const { return fs::exists(ready_.string() + ".released"); }

 private:
  fs::path ready_;
  win::PROCESS_INFORMATION process_{};
};

// The records of the first log file named "*-plugin_installer-*.log" below `folder`, one line
// each; empty when there is none.
inline std::vector<std::string> program_log_lines(const fs::path& folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file() || name.find("-plugin_installer-") == std::string::npos || name.size() < 4 ||
        name.substr(name.size() - 4) != ".log")
      continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    break;
  }
  return lines;
}

// How one run of a program ended.
struct program_run {
  bool started = false;
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it (SIGKILL from a fault point's kill, say)
  std::string result;    // the text of its QUILLET2_RESULT_FILE
  std::string output;    // its standard output and error
};

// Runs `program` with `command_line` split at blanks into arguments, as a shell would, with its
// QUILLET2_RESULT_FILE and output in `folder`; waits for its end for `limit` at most, else kills it
// and fails the test.
inline program_run run_program(const fs::path& program, const std::string& command_line,
                               const fs::path& folder, std::chrono::seconds limit = std::chrono::minutes(3)) {
  const fs::path result_file = folder / "program.result";
  const fs::path output = folder / "program.out";
  fs::remove(result_file);
  std::vector<std::string> arguments{program.string()};
  std::istringstream words(command_line);
  for (std::string word; words >> word;) arguments.push_back(word);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::string(*entry).rfind("QUILLET2_RESULT_FILE=", 0) != 0) environment.emplace_back(*entry);
  environment.push_back("QUILLET2_RESULT_FILE=" + result_file.string());

  std::vector<char*> argv, envp;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  program_run run;
  if (started != 0) return run;
  run.started = true;
  int status = 0;
  if (!testing_support::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << program << " " << command_line << " did not end";
  }
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  std::ifstream result(result_file);
  std::getline(result, run.result);
  std::ifstream out(output);
  run.output.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
  return run;
}

}  // namespace plugin_installer_app_testing
