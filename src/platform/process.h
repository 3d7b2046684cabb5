#pragma once
// norv::platform::Process: one child process, described by its executable path, its arguments,
// an environment map and a working folder; started once, optionally waited for.
//
//   Process regsvr("C:\\Windows\\System32\\regsvr32.exe");
//   regsvr.addArgument("/s");
//   regsvr.addArgument(library);
//   NORV_LOG_INFO("%s", regsvr.getCommandLine().c_str());
//   if (regsvr.spawn(false, {}) && regsvr.wait()) code = regsvr.getExitCode();
//
// Each argument reaches the child as one argv element: it is never split at blanks, never
// unquoted and never handed to a shell. getCommandLine gives the Windows text form (the quoted
// path, then each argument after one blank, nothing escaped) for logs only. The executable path
// may be Windows text; it is converted into the system root where the child starts.
//
// All text is UTF-8; a path, argument, working folder or environment entry that is not valid
// UTF-8 makes a start throw std::range_error("bad conversion") before anything is made.
//
// The child is a process of the stand-in platform (win/processes.h): its full 32-bit exit code
// reaches getExitCode, and a child never waited for is reaped in the background. The destructor
// neither ends nor waits for the child: a detached child outlives the object.
//
// One thread builds, starts and waits for a Process; wait blocks that thread.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/channel.h"
#include "win/handles.h"
#include "win/processes.h"

namespace norv::platform {

class Process : public std::enable_shared_from_this<Process> {
 public:
  enum class Stream : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2 };
  using Environment = std::unordered_map<std::string, std::string>;

  Process();
  explicit Process(std::string executable_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void addArgument(const std::string& argument);
  void addArgument(std::string&& argument);

  const std::string& getExecutablePath() const { return executable_path_; }
  void setExecutablePath(std::string path) { executable_path_ = std::move(path); }

  // Starts the file open at `fd` (a readable descriptor of the executable, typically the one its
  // signature was checked through) in place of whatever the path names when the start happens;
  // the path still gives the child its argv[0]. The descriptor stays the caller's: keep it open
  // until the start returned. -1 (the default) starts the file the path names.
  void setExecutableDescriptor(int fd) { executable_fd_ = fd; }

  // "\"<path>\"" and " <argument>" for each argument, as text for logs.
  std::string getCommandLine() const;

  // A UTF-16-style block (wide text, entries ended by NUL, an empty entry ends it) as a map: an
  // entry without "=" or starting with it is skipped with a warning, the first of a name wins.
  static Environment parseEnvironment(const wchar_t* block);
  // The calling process's environment; throws std::system_error (Windows category) when it cannot
  // be read.
  static Environment getEnvironmentVariables();

  // Adds an entry to the environment map. The map is merged under the caller's (or a user's)
  // environment when the child's block is built: a name the base has keeps the base's value.
  void setEnvironmentVariable(const std::string& name, const std::string& value) {
    environment_[name] = value;
  }

  // The block a child gets: for a token, that user's environment merged over the map; without
  // one (null or the invalid-handle value), empty text (the child inherits) while the map is empty, else the caller's environment
  // merged over the map. Ends with two NULs; an empty map gives a single NUL.
  std::wstring buildEnvironment(win::HANDLE token);

  // Starts the child; with streams, a Channel per stream listed (the others null) whose child end
  // becomes that stream. False with the last error of the failed start and all channels null.
  bool spawn(bool detached, const std::vector<Stream>& streams = {});

  // From a service (SYSTEM): starts the child under this process's own account in the active
  // user's session. False, logged, when no user is logged on there or a step fails.
  bool spawnFromSystemAsCurrentUser(bool detached);

  // Waits for the child's end and keeps its exit code; false (code 0xFFFFFFFF) when the wait
  // fails, as for a Process never started.
  bool wait();
  std::uint32_t getExitCode() const { return exit_code_; }

  // The channel of a stream (null unless a spawn made it) and the child's ids and handles (zero
  // before a start; owned by the Process).
  std::shared_ptr<Channel> getChannel(Stream stream) const;
  const win::PROCESS_INFORMATION& getProcessInformation() const { return information_; }

 private:
  // The wide command line, piece by piece; throws on text that is not valid UTF-8.
  std::wstring wide_command_line() const;

  Environment environment_;
  std::vector<std::string> arguments_;
  std::string working_directory_;
  std::string executable_path_;
  int executable_fd_ = -1;
  std::shared_ptr<Channel> stdin_;
  std::shared_ptr<Channel> stdout_;
  std::shared_ptr<Channel> stderr_;
  win::PROCESS_INFORMATION information_{};
  std::uint32_t exit_code_ = 0xFFFFFFFF;
};

}  // namespace norv::platform
