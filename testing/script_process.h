#pragma once
// A script (or any program) that a test runs as a reader would, through its own entry: a child
// process in a process group of its own, its standard output and error read through one pipe with
// bounded waits. The test process becomes the reaper of what the script leaves behind
// (PR_SET_CHILD_SUBREAPER), so that it can wait for a process the script started even after the
// script ended.
//
// One thread only (the test's); the subreaper setting lasts for the rest of the test process, which
// ctest runs for this one test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class ScriptProcess {
 public:
  // Starts `argv` (argv[0] a path) in `folder`, with this process's environment and `environment`
  // over it. A failure to start fails the test and leaves pid() at -1.
  ScriptProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
                const std::filesystem::path& folder);
  // Ends what is left of its process group with SIGKILL and reaps it.
  ~ScriptProcess();
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads output until a line holding `text` has come, and returns that line; nothing when the
  // output ends first or `limit` passes.
  std::optional<std::string> wait_for_line(std::string_view text, std::chrono::milliseconds limit);

  // Waits until the script itself has ended, reading its output meanwhile; its exit status, or -1
  // when a signal ended it or it still runs at `limit`.
  int wait_for_exit(std::chrono::milliseconds limit);

  // All output read so far.
  const std::string& output() const { return output_; }

 private:
  enum class read_result { data, nothing, end };
  // Reads what the pipe holds, waiting at most `wait` for the first bytes.
  read_result read_some(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int output_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string output_;
  std::size_t scanned_ = 0;  // lines before this offset hold no awaited text
};

// Waits until process `pid` (a child of this process, or one it adopted as the reaper) has ended,
// and reaps it; false when it still runs at `limit`.
bool wait_for_end(pid_t pid, std::chrono::milliseconds limit);

// Writes `file` as a shell program (mode 0755) that runs `body`: a stand-in for a tool that a
// script under test finds first on its PATH.
void write_shell_program(const std::filesystem::path& file, const std::string& body);

}  // namespace testing_support
