#include "plugin_installer/process_launch.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "logging/log.h"
#include "norv/protocol/integrations.pb.h"
#include "plugin_installer/install_notifier.h"
#include "plugin_installer/qltu_utility.h"
#include "standins/process_from_descriptor.h"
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

// Logs why a start failed when the reason is one a Windows error number does not tell: a script
// started from its checked descriptor is handed to its interpreter as /dev/fd/<n>, which leads
// nowhere where /proc is not mounted. Keeps the last error.
void LogStartFailure(const char* function, const wchar_t* program, int program_fd) {
  const win::DWORD error = win::GetLastError();
  if (program_fd >= 0 && error == win::ERROR_NOT_SUPPORTED)
    NORV_LOG_ERROR(
        "%s: %ls is a script; started from its checked file it needs /dev/fd, which this system "
        "does not have (no /proc)\n",
        function, program);
  win::SetLastError(error);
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
            ? standins::create_process_from_descriptor(program_fd, nullptr, command_line.data(), nullptr,
                                                       nullptr, win::FALSE, win::NORMAL_PRIORITY_CLASS,
                                                       nullptr, nullptr, &startup, &process)
            : win::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, win::FALSE,
                                  win::NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &process);
    if (!started) {
      LogStartFailure("LaunchProgramAndWait()", strPathname.c_str(), program_fd);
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
  constexpr win::DWORD kFlags = win::CREATE_UNICODE_ENVIRONMENT | win::DETACHED_PROCESS;
  const bool started =
      program_fd >= 0
          ? standins::create_process_as_user_from_descriptor(
                token, program_fd, application, command_line.data(), nullptr, nullptr, win::FALSE, kFlags,
                environment, nullptr, &startup, &process)
          : win::CreateProcessAsUserW(token, application, command_line.data(), nullptr, nullptr, win::FALSE,
                                      kFlags, environment, nullptr, &startup, &process);
  if (!started) {
    LogStartFailure("LaunchProgramAsUserAndWait()",
                    application != nullptr ? application : command_line.c_str(), program_fd);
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
