#include "plugin_installer/process_launch.h"

#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "norv/protocol/integrations.pb.h"
#include "plugin_installer/install_notifier.h"
#include "plugin_installer/qltu_utility.h"
#include "standins/path_text.h"
#include "standins/spawn.h"
#include "standins/utf.h"
#include "win/command_line.h"
#include "win/environment.h"
#include "win/last_error.h"
#include "win/processes.h"
#include "win/timing.h"
#include "win/user_tokens.h"
#include "win/waits.h"

namespace {

using norv::protocol::integrations::PluginInstallerStatus;

constexpr std::size_t kCommandLineUnits = 260;  // the command line's buffer, NUL included
constexpr int kMaxPolls = 60;
constexpr win::DWORD kPollMilliseconds = 1000;
constexpr win::WORD kSwHide = 0;

// A progress report of a launch: an in-progress status without a GUID, operation INSTALL.
void Report(const std::wstring& text) {
  if (InstallNotifier* notifier = InstallNotifier::instance())
    notifier->send_progress(std::wstring(), text, PluginInstallerStatus::INSTALL);
}

void LogAndReport(const std::wstring& text) {
  NORV_LOG_DEBUG("%ls\n", text.c_str());
  Report(text);
}

// Reverts the calling thread to the process's own token when it leaves scope.
class RevertOnExit {
 public:
  RevertOnExit() = default;
  ~RevertOnExit() { win::RevertToSelf(); }
  RevertOnExit(const RevertOnExit&) = delete;
  RevertOnExit& operator=(const RevertOnExit&) = delete;
};

// The "NAME=value" entries of a wide environment block (each ended by a NUL, an empty one ends
// the block); nothing when one is not valid text.
std::optional<std::vector<std::string>> EnvironmentEntries(const wchar_t* block) {
  std::vector<std::string> entries;
  for (; *block != L'\0'; block += std::wcslen(block) + 1) {
    auto entry = standins::utf::to_utf8(std::wstring_view(block));
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Starts the file open at `program_fd` as CreateProcessW (or CreateProcessAsUserW with `token`)
// would start the program of `command_line`: the line is split the same way, its first word (or
// `application`, when given) names the program as argv[0], the others are its arguments. The
// child inherits this process's environment and streams unless `environment` (a wide block) is
// given; `detached` gives it a session of its own. False with the last error set on failure.
bool StartDescriptor(int program_fd, const wchar_t* application, const std::wstring& command_line,
                     win::HANDLE token, const wchar_t* environment, bool detached,
                     win::PROCESS_INFORMATION* process) {
  const std::vector<std::wstring> words = standins::split_command_line(command_line);
  if (application == nullptr && words.empty()) {
    win::SetLastError(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  const std::wstring program_text = application != nullptr ? std::wstring(application) : words.front();
  const std::filesystem::path program = standins::path::from_windows(std::wstring_view(program_text));
  standins::spawn_options options;
  options.program_fd = program_fd;
  options.token = token;
  options.detached = detached;
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto argument = standins::utf::to_utf8(words[i]);
    if (!argument) {
      win::SetLastError(win::ERROR_INVALID_PARAMETER);
      return false;
    }
    arguments.push_back(std::move(*argument));
  }
  if (environment != nullptr) {
    options.environment = EnvironmentEntries(environment);
    if (!options.environment) {
      win::SetLastError(win::ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  if (program.empty()) {
    win::SetLastError(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  *process = {};
  return standins::spawn(program, arguments, options, process);
}

}  // namespace

win::DWORD LaunchProgramAndWait(const std::wstring& strPathname, const std::wstring& strParameters,
                                win::DWORD bHide, int program_fd) {
  NORV_LOG_INFO("LaunchProgramAndWait()\n");
  Report(FormatWideString(L"LaunchProgramAndWait(): strPathname=[%ls], strParameters=[%ls]", strPathname.c_str(),
                          strParameters.c_str()));

  std::wstring command_line = L"\"" + strPathname + L"\" " + strParameters;

  win::STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  if (bHide != 0) {
    startup.dwFlags = win::STARTF_USESHOWWINDOW;
    startup.wShowWindow = kSwHide;
  }
  win::DWORD exit_code = kLaunchProgramMissing;
  int error_flag = 0;
  win::DWORD result = exit_code;

  // Any object at the path counts (a folder too: its start then fails); errors other than
  // absence propagate. A program held open is there, whatever the path names.
  if (strPathname.empty() ||
      (program_fd < 0 && !std::filesystem::exists(std::filesystem::path(strPathname)))) {
    LogAndReport(FormatWideString(L"LaunchProgramAndWait(): %s executable does not exist", strPathname.c_str()));
    result = exit_code;
  } else if (command_line.size() + 1 > kCommandLineUnits) {
    // The command line does not fit: starting a shortened one would run something else.
    NORV_LOG_ERROR("LaunchProgramAndWait(): command line of %zu characters is too long\n", command_line.size());
    error_flag = 1;
    result = kLaunchCommandLineTooLong;
  } else {
    LogAndReport(FormatWideString(L"LaunchProgramAndWait(): %s", command_line.c_str()));
    win::PROCESS_INFORMATION process{};
    const bool started =
        program_fd >= 0
            ? StartDescriptor(program_fd, nullptr, command_line, nullptr, nullptr, false, &process)
            : win::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, win::FALSE,
                                  win::NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &process);
    if (!started) {
      LogAndReport(FormatWideString(L"LaunchProgramAndWait(): ERROR case dwError = %x", win::GetLastError()));
      error_flag = 1;
      result = kLaunchCreateFailed;
    } else {
      for (int polls = 0;;) {
        win::GetExitCodeProcess(process.hProcess, &exit_code);  // a failed read keeps the value
        if (exit_code != win::STILL_ACTIVE) break;
        win::Sleep(kPollMilliseconds);
        ++polls;
        LogAndReport(FormatWideString(L"LaunchProgramAndWait(): In wait loop nCounter = %d", polls));
        if (polls >= kMaxPolls) break;
      }
      win::CloseHandle(process.hProcess);
      win::CloseHandle(process.hThread);
      result = exit_code;
    }
  }
  Report(FormatWideString(L"LaunchProgramAndWait(): bError = %d, dwExitCode = %x, dwResult = %x", error_flag,
                          exit_code, result));
  return result;
}

win::DWORD LaunchProgramAsUserAndWait(const wchar_t* application, const wchar_t* parameters,
                                      win::HANDLE token, int program_fd) {
  NORV_LOG_INFO("LaunchProgramAsUserAndWait()\n");
  if (application == nullptr && parameters == nullptr) return win::ERROR_INVALID_PARAMETER;

  if (!win::ImpersonateLoggedOnUser(token)) return win::GetLastError();
  const RevertOnExit revert;

  std::wstring command_line;
  if (parameters == nullptr) {
    command_line = std::wstring(L"\"") + application + L"\"";
  } else if (application == nullptr) {
    command_line = parameters;
  } else {
    command_line = std::wstring(L"\"") + application + L"\" " + parameters;
  }

  wchar_t empty_desktop[] = L"";
  win::STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.lpDesktop = empty_desktop;
  startup.dwFlags = win::STARTF_USESHOWWINDOW;
  startup.wShowWindow = kSwHide;

  void* environment = nullptr;
  if (!win::CreateEnvironmentBlock(&environment, token, win::FALSE)) return win::GetLastError();

  win::DWORD result = 0;
  win::PROCESS_INFORMATION process{};
  const bool started =
      program_fd >= 0
          ? StartDescriptor(program_fd, application, command_line, token,
                            static_cast<const wchar_t*>(environment), true, &process)
          : win::CreateProcessAsUserW(token, application, command_line.data(), nullptr, nullptr, win::FALSE,
                                      win::CREATE_UNICODE_ENVIRONMENT | win::DETACHED_PROCESS, environment,
                                      nullptr, &startup, &process);
  if (!started) {
    result = win::GetLastError();
  } else {
    win::CloseHandle(process.hThread);
    win::DWORD exit_code = 0;
    if (win::WaitForSingleObject(process.hProcess, win::INFINITE) != win::WAIT_OBJECT_0 ||
        !win::GetExitCodeProcess(process.hProcess, &exit_code)) {
      result = win::GetLastError();
    } else {
      // The exit code reads as an HRESULT: failures come back unchanged, anything else is success.
      result = static_cast<std::int32_t>(exit_code) < 0 ? exit_code : 0;
    }
    win::CloseHandle(process.hProcess);
  }
  win::DestroyEnvironmentBlock(environment);
  return result;
}
