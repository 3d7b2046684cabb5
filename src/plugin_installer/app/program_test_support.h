#pragma once
// Test support for the program's entry and its single-instance lock: a separate process that owns
// the lock's mutex (testing/installer_harness/lock_holder.cpp), and reading the log file a run
// writes when file logging is switched on.
//
// Construct on the test's main thread with the system root in place; the holder inherits the
// process's identity and so its logon session.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace plugin_installer_app_testing
