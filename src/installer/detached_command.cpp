// installer::run_command_detached: a launchable's plain command, started detached, either as an
// ordinary child of this process or in the console user's session with that user's token,
// environment and working folder.

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "installer/command_line_text.h"
#include "installer/executable_check.h"
#include "installer/installer.h"
#include "installer/system_command.h"
#include "logging/log.h"
#include "platform/console_session.h"
#include "platform/platform_utils.h"
#include "platform/process.h"
#include "platform/service_detection.h"
#include "platform/text_conversion.h"
#include "standins/path_text.h"
#include "standins/spawn.h"
#include "win/environment.h"
#include "win/last_error.h"
#include "win/processes.h"
#include "win/user_tokens.h"
#include "win/waits.h"

namespace norv::installer {
namespace {

using norv::protocol::installer::CommandLine;

int last_error() { return static_cast<int>(win::GetLastError()); }

// The console user's token, closed at the end of the scope.
struct user_token {
  // Null and INVALID_HANDLE_VALUE both mean that no token was obtained; neither is closed.
  win::HANDLE handle = nullptr;
  ~user_token() {
    if (handle != nullptr && handle != win::INVALID_HANDLE_VALUE) win::CloseHandle(handle);
  }
};

// The calling thread acts as the user from construction to destruction.
class impersonation {
 public:
  // The platform call acts on the calling thread alone, so the object must be destroyed on the
  // thread that made it. When the call fails, active() is false and the destructor reverts
  // nothing.
  explicit impersonation(win::HANDLE token) : active_(win::ImpersonateLoggedOnUser(token) != 0) {}
  ~impersonation() {
    if (active_) win::RevertToSelf();
  }
  // A copy would revert a second time, possibly while the first object still counts on acting as
  // the user.
  impersonation(const impersonation&) = delete;
  impersonation& operator=(const impersonation&) = delete;
  bool active() const { return active_; }

 private:
  bool active_;
};

// Owns the block that CreateEnvironmentBlock allocates, which needs its own release call; null
// means there is nothing to release.
struct environment_block {
  void* block = nullptr;
  ~environment_block() {
    if (block != nullptr) win::DestroyEnvironmentBlock(block);
  }
};

// The "NAME=value" entries of a wide block.
std::vector<std::string> block_entries(const wchar_t* block) {
  std::vector<std::string> entries;
  // The block is a run of zero-terminated texts closed by an empty one: "A=1", "B=2", "" gives two
  // entries. The + 1 steps over each terminator; a null block gives no entries.
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1)
    if (auto text = norv::util::platform::wide_to_utf8(entry); !text.empty())
      entries.push_back(std::move(text));
  return entries;
}

// Blocks without a time limit and only logs the outcome. The process handle stays the caller's to
// close.
void wait_for_console_child(const win::PROCESS_INFORMATION& started) {
  NORV_LOG_INFO("Waiting for status\n");
  if (win::WaitForSingleObject(started.hProcess, win::INFINITE) != win::WAIT_OBJECT_0) {
    NORV_LOG_ERROR("Failed to wait for the process to complete: %d\n", last_error());
    return;
  }
  win::DWORD code = 0;
  if (win::GetExitCodeProcess(started.hProcess, &code))
    NORV_LOG_INFO("return code %d\n", static_cast<int>(code));
  else
    NORV_LOG_ERROR("Failed to query the process exit code: %d\n", last_error());
}

// Takes the token, impersonates, builds the user's environment and spawns, in that order; each
// failed step logs and returns. The wait comes last, once the thread is itself again. A null
// `checked` means the command was exempt from the signature check.
void run_as_console_user(const CommandLine& command, const checked_executable* checked, bool wait) {
  user_token token;
  // A primary token: the start needs one (an impersonation token is refused by the platform).
  token.handle = norv::util::active_console_primary_access_token(win::TokenPrimary);
  if (token.handle == nullptr || token.handle == win::INVALID_HANDLE_VALUE) {
    NORV_LOG_ERROR("Can't run command, since there is no console user!\n");
    return;
  }
  NORV_LOG_INFO("Running command >%s< as user %p\n", command.executable().c_str(), token.handle);

  win::PROCESS_INFORMATION started{};
  bool ok = false;
  {
    // This scope ends before the wait, so a long-running child does not keep the thread
    // impersonating. The token is declared outside it and therefore outlives both the
    // impersonation and the spawn.
    impersonation as_user(token.handle);
    if (!as_user.active()) {
      NORV_LOG_ERROR("Failed to impersonate user with GLE: %d\n", last_error());
      return;
    }
    const auto program = standins::path::from_windows(std::string_view(command.executable()));
    // The Windows text form of the command line is for the log; the child gets one argv element
    // per argument.
    const std::wstring command_line = console_user_command_line_text(command);

    NORV_LOG_INFO("Creating environemnt block...\n");
    environment_block environment;
    if (!win::CreateEnvironmentBlock(&environment.block, token.handle, win::FALSE)) {
      // Keeps the destructor from releasing a block that was never made.
      environment.block = nullptr;
      NORV_LOG_ERROR("Failed to create environment block: GLE: %d\n", last_error());
      return;
    }
    NORV_LOG_INFO("Full command: %S\n", command_line.c_str());

    standins::spawn_options options;
    options.detached = true;
    options.token = token.handle;
    // The entries are copied into strings here, so the options do not point into the wide block.
    options.environment = block_entries(static_cast<const wchar_t*>(environment.block));
    options.working_directory = program.parent_path();
    // The descriptor belongs to the object held in run_command_detached, which stays alive until
    // this function has returned.
    if (checked != nullptr) options.program_fd = checked->descriptor();
    const std::vector<std::string> arguments(command.arguments().begin(), command.arguments().end());
    // An empty program path short-circuits the spawn, so `started` stays zeroed and `ok` false.
    ok = !program.empty() && standins::spawn(program, arguments, options, &started);
    if (!ok) {
      // With an empty path no spawn ran and the last error would be unrelated, so a fixed code is
      // logged. Otherwise the error is read before username() or the logger can overwrite it.
      const int error = program.empty() ? static_cast<int>(win::ERROR_FILE_NOT_FOUND) : last_error();
      NORV_LOG_ERROR("Failed to launch application %s as user %s: GLE: %d\n", command.executable().c_str(),
                     norv::util::platform::username().c_str(), error);
    } else {
      // Only the process handle is needed later, for the wait and the exit code, so the thread
      // handle is closed at once.
      win::CloseHandle(started.hThread);
    }
  }  // reverts the impersonation and destroys the environment block

  if (!ok) return;
  if (wait) wait_for_console_child(started);
  // Closing the handle does not end the child; without a wait it simply runs on.
  win::CloseHandle(started.hProcess);
}

// Starts the command through the Process wrapper, adding the arguments one at a time so that each
// stays a separate argument.
void run_as_child(const CommandLine& command, const checked_executable* checked, bool wait) {
  norv::platform::Process process(command.executable());
  for (const std::string& argument : command.arguments()) process.addArgument(argument);
  if (checked != nullptr) process.setExecutableDescriptor(checked->descriptor());
  NORV_LOG_INFO("Launching Detached: %s\n", process.getCommandLine().c_str());

  // A service process takes the start meant for the current user, any other process a plain spawn;
  // both are asked with the same `true`.
  const bool started =
      norv::util::running_as_service() ? process.spawnFromSystemAsCurrentUser(true) : process.spawn(true);
  if (!started) {
    NORV_LOG_ERROR("Failed to launch the detached process: 0x%08lX",
                   static_cast<unsigned long>(win::GetLastError()));
    return;
  }
  if (!wait) return;
  NORV_LOG_INFO("Waiting for status\n");
  const bool waited = process.wait();
  // The exit code is read only after a successful wait; otherwise the line shows status 0 and
  // return code -1.
  NORV_LOG_INFO("Status is %d, return code %d\n", waited ? 1 : 0,
                waited ? static_cast<int>(process.getExitCode()) : -1);
}

}  // namespace

// Reports nothing to the caller: a refusal, a failed start and a child's exit code all end up in
// the log only. An empty executable is turned away before the signature check, which every other
// command passes unless skips_signature_check exempts it.
void installer::run_command_detached(const CommandLine& command, bool as_console_user, bool wait) {
  try {
    NORV_LOG_DEBUG("run_command_detached:: command_line: %s as_console_user: %d\n",
                   command_line_log_text(command).c_str(), as_console_user ? 1 : 0);
    if (command.executable().empty()) {
      NORV_LOG_INFO("run_command_detached(): executable %s is empty. Not executing the command.\n",
                    command.executable().c_str());
      return;
    }
    // Declared outside the branch so that the checked file's descriptor stays open through the
    // start and the wait below.
    std::optional<checked_executable> checked;
    if (!skips_signature_check(command)) {
      checked = open_checked_executable(command.executable(), true);
      if (!checked) {
        NORV_LOG_ERROR(
            "run_command_detached(): executable %s contains non approved certificate. Rejecting it.\n",
            command.executable().c_str());
        return;
      }
    }
    const checked_executable* file = checked ? &*checked : nullptr;
    if (as_console_user)
      run_as_console_user(command, file, wait);
    else
      run_as_child(command, file, wait);
  } catch (const std::exception& error) {
    // Text that is not valid UTF-8 makes a start refuse before anything runs.
    NORV_LOG_ERROR("run_command_detached(): %s\n", error.what());
  }
}

}  // namespace norv::installer
