/*
 * Registers a service or driver with the Service Control Manager, edits its DACL, starts it and
 * polls its status records. Installing first waits out a stopping service of the same name, then
 * creates the new one, and the handle from that creation carries the DACL change and the restart
 * setting. Starting by name opens the handles and passes them to the handle form, which does the
 * polling. Handles opened in a function are closed by hand on its return paths, while a handle
 * passed in stays the caller's to close.
 */
#include "installer/service_installer.h"

#include <algorithm>
#include <memory>
#include <new>

#include "logging/log.h"
#include "platform/text_conversion.h"
#include "win/last_error.h"
#include "win/security.h"
#include "win/security_identity.h"
#include "win/timing.h"

namespace norv::windows {
namespace {

constexpr win::DWORD kCreateAccess = win::SC_MANAGER_CONNECT | win::SC_MANAGER_CREATE_SERVICE;
// Rights on the handle CreateServiceW returns, each needed by a later step: READ_CONTROL and
// WRITE_DAC to read and replace the DACL, SERVICE_CHANGE_CONFIG to set the failure actions, and
// SERVICE_START because Windows demands it of a handle that configures a restart action.
constexpr win::DWORD kNewServiceAccess = win::WRITE_DAC | win::READ_CONTROL | win::SERVICE_START |
                                         win::SERVICE_QUERY_STATUS | win::SERVICE_CHANGE_CONFIG;
constexpr win::DWORD kRestartDelayMs = 5000;
// Bounds the wait before a creation only; the stop wait inside start_service goes by the service's
// own wait hint instead.
constexpr win::ULONGLONG kStopWaitLimitMs = 30000;
constexpr const wchar_t* kEveryone = L"S-1-1-0";

// One tenth of the wait hint, within 1 s and 10 s.
win::DWORD poll_interval(win::DWORD wait_hint) { return std::clamp<win::DWORD>(wait_hint / 10, 1000, 10000); }

// The record has a fixed size, so `needed` is required by the call but not read. On false the
// callers take the reason from GetLastError at once, before another call can overwrite it.
bool query_status(win::SC_HANDLE service, win::SERVICE_STATUS_PROCESS& status) {
  win::DWORD needed = 0;
  return win::QueryServiceStatusEx(service, win::SC_STATUS_PROCESS_INFO,
                                   reinterpret_cast<win::BYTE*>(&status), sizeof status,
                                   &needed) != win::FALSE;
}

// Frees what the access-list steps obtained, whatever step they end at.
struct local_memory {
  // Has to come from LocalAlloc, as the results of ConvertStringSidToSidW and SetEntriesInAclW do;
  // null means there is nothing to free.
  void* memory = nullptr;
  ~local_memory() {
    if (memory) win::LocalFree(memory);
  }
};

}  // namespace

void install_service(const std::string& service_name, const std::string& display_name,
                     const std::string& binary_path, bool kernel_driver,
                     const std::vector<std::string>& argv) {
  win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, kCreateAccess);
  if (manager == nullptr) {
    NORV_LOG_ERROR("OpenSCManager failed w/err 0x%08x\n", win::GetLastError());
    return;
  }
  NORV_LOG_INFO("Creating service %s with path %s and display %s\n", service_name.c_str(),
                binary_path.c_str(), display_name.c_str());
  const std::wstring wide_name = norv::util::platform::utf8_to_wide(service_name);
  // The wait returns no verdict, so creation is tried whatever it ended with. If the old service
  // still exists, CreateServiceW fails and the branch below logs it.
  wait_for_service_stop(manager, wide_name);

  std::vector<std::wstring> wide_argv;
  for (const auto& argument : argv) wide_argv.push_back(norv::util::platform::utf8_to_wide(argument));
  const std::wstring wide_display = norv::util::platform::utf8_to_wide(display_name);
  const std::wstring wide_path = norv::util::platform::utf8_to_wide(binary_path);
  // The five nulls are load order group, tag, dependencies, account and password; a null account
  // makes an own-process service run as LocalSystem.
  win::SC_HANDLE service = win::CreateServiceW(
      manager, wide_name.c_str(), wide_display.c_str(), kNewServiceAccess,
      kernel_driver ? win::SERVICE_KERNEL_DRIVER : win::SERVICE_WIN32_OWN_PROCESS, win::SERVICE_AUTO_START,
      win::SERVICE_ERROR_NORMAL, wide_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, wide_argv);
  if (service == nullptr) {
    // The error is read before the manager handle is closed, since closing could replace the last
    // error.
    NORV_LOG_ERROR("CreateService failed w/err 0x%08x\n", win::GetLastError());
    win::CloseServiceHandle(manager);
    return;
  }
  NORV_LOG_INFO("%s is installed.\n", service_name.c_str());

  add_permissions_to_service(service, kEveryone, win::SERVICE_START);

  // The reset period is infinite, so the failure count does not start over, and the manager
  // repeats the last action for failures beyond the list. One entry therefore covers the first
  // failure and the ones after it.
  win::SC_ACTION restart{win::SC_ACTION_RESTART, kRestartDelayMs};
  win::SERVICE_FAILURE_ACTIONSW failure_actions{win::INFINITE_RESET_PERIOD, nullptr, nullptr, 1, &restart};
  win::ChangeServiceConfig2W(service, win::SERVICE_CONFIG_FAILURE_ACTIONS, &failure_actions);
  NORV_LOG_INFO("%s is set to automatically restart after %d milliseconds.\n", service_name.c_str(),
                static_cast<int>(kRestartDelayMs));

  win::CloseServiceHandle(service);
  win::CloseServiceHandle(manager);
}

void add_permissions_to_service(win::SC_HANDLE service, const std::wstring& sid, std::uint32_t access_mask) {
  win::DWORD needed = 0;
  // Asks for the size only: with no buffer the call is expected to fail with
  // ERROR_INSUFFICIENT_BUFFER and leave the byte count in `needed`. Another error, such as access
  // denied on a handle without READ_CONTROL, ends the attempt.
  if (!win::QueryServiceObjectSecurity(service, win::DACL_SECURITY_INFORMATION, nullptr, 0, &needed) &&
      win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
    NORV_LOG_ERROR("QueryServiceObjectSecurity failed w/err 0x%08x\n", win::GetLastError());
    return;
  }
  std::unique_ptr<win::BYTE[]> buffer(new (std::nothrow) win::BYTE[needed]());
  if (!buffer) return;
  if (!win::QueryServiceObjectSecurity(service, win::DACL_SECURITY_INFORMATION, buffer.get(), needed,
                                       &needed)) {
    NORV_LOG_ERROR("QueryServiceObjectSecurity failed w/err 0x%08x\n", win::GetLastError());
    return;
  }

  win::BOOL present = win::FALSE;
  win::BOOL defaulted = win::FALSE;
  win::PACL dacl = nullptr;
  // `dacl` points into `buffer` rather than to a copy, so `buffer` has to stay alive until
  // SetEntriesInAclW has read it.
  if (!win::GetSecurityDescriptorDacl(buffer.get(), &present, &dacl, &defaulted)) {
    NORV_LOG_ERROR("GetSecurityDescriptorDacl failed w/err 0x%08x\n", win::GetLastError());
    return;
  }

  local_memory trustee_sid;
  if (!win::ConvertStringSidToSidW(sid.c_str(), &trustee_sid.memory)) {
    NORV_LOG_ERROR("ConvertStringSidToSid failed w/err 0x%08x\n", win::GetLastError());
    return;
  }
  win::EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = access_mask;
  // SET_ACCESS makes the mask the whole of what the SID is allowed, in place of an earlier allow
  // entry for it; a second call with another mask replaces the first one's rights instead of
  // adding to them.
  entry.grfAccessMode = win::SET_ACCESS;
  entry.grfInheritance = 0;
  // The trustee keeps the SID's address, not a copy, so `trustee_sid` must outlive `entry`.
  win::BuildTrusteeWithSidW(&entry.Trustee, trustee_sid.memory);
  local_memory new_dacl;
  // Builds a new list from the old one plus the entry and leaves the old one untouched. The error
  // is the return value here, not GetLastError.
  if (const win::DWORD error =
          win::SetEntriesInAclW(1, &entry, dacl, reinterpret_cast<win::PACL*>(&new_dacl.memory));
      error != win::ERROR_SUCCESS) {
    NORV_LOG_ERROR("SetEntriesInAcl failed w/err 0x%08x\n", error);
    return;
  }

  win::SECURITY_DESCRIPTOR descriptor{};
  if (!win::InitializeSecurityDescriptor(&descriptor, win::SECURITY_DESCRIPTOR_REVISION)) {
    NORV_LOG_ERROR("InitializeSecurityDescriptor failed w/err 0x%08x\n", win::GetLastError());
    return;
  }
  // The descriptor refers to the new list without copying it, so `new_dacl` may be freed only
  // after SetServiceObjectSecurity below.
  if (!win::SetSecurityDescriptorDacl(&descriptor, win::TRUE, static_cast<win::PACL>(new_dacl.memory),
                                      win::FALSE)) {
    NORV_LOG_ERROR("SetSecurityDescriptorDacl failed w/err 0x%08x\n", win::GetLastError());
    return;
  }
  // The information flag limits the write to the DACL; owner and group are not set in `descriptor`
  // and stay as they are on the service.
  if (!win::SetServiceObjectSecurity(service, win::DACL_SECURITY_INFORMATION, &descriptor))
    NORV_LOG_ERROR("SetServiceObjectSecurity failed w/err 0x%08x\n", win::GetLastError());
}

void start_service(const std::string& service_name) {
  win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    NORV_LOG_ERROR("Failed to open the service control manager: 0x%08X\n", win::GetLastError());
    return;
  }
  const std::wstring wide_name = norv::util::platform::utf8_to_wide(service_name);
  win::SC_HANDLE service =
      win::OpenServiceW(manager, wide_name.c_str(), win::SERVICE_QUERY_STATUS | win::SERVICE_START);
  if (service == nullptr) {
    NORV_LOG_ERROR("Failed to open the service \"%s\" handle: 0x%08X\n", service_name.c_str(),
                   win::GetLastError());
  } else {
    start_service(manager, service);
    if (!win::CloseServiceHandle(service))
      NORV_LOG_WARN("Failed to close the service \"%s\" handle: 0x%08X\n", service_name.c_str(),
                    win::GetLastError());
  }
  if (!win::CloseServiceHandle(manager))
    NORV_LOG_WARN("Failed to close the service control manager handle: 0x%08X\n", win::GetLastError());
}

void start_service(win::SC_HANDLE /*manager*/, win::SC_HANDLE service) {
  win::SERVICE_STATUS_PROCESS status{};
  if (!query_status(service, status)) {
    NORV_LOG_ERROR("QueryServiceStatusEx failed (%d)\n", static_cast<int>(win::GetLastError()));
    return;
  }
  // The message covers more than a running service: one that is starting, paused or changing
  // between those states is turned away here too.
  if (status.dwCurrentState != win::SERVICE_STOPPED && status.dwCurrentState != win::SERVICE_STOP_PENDING) {
    NORV_LOG_ERROR("Cannot start the service because it is already running\n");
    return;
  }

  // A stop in progress is waited out while its check point moves; a stop that stands still for
  // longer than its wait hint ends the attempt. Only a service still stopping can time out: a
  // stopped one reports check point 0 and wait hint 0, which would otherwise read as a stop that
  // stood still, and the service would never be started.
  win::ULONGLONG start_tick = win::GetTickCount64();
  win::DWORD old_check_point = status.dwCheckPoint;
  while (status.dwCurrentState == win::SERVICE_STOP_PENDING) {
    // The interval is worked out anew from the latest record, so a changed wait hint takes effect
    // at the next poll. With a hint of 5000 and a check point that stands still, polls come every
    // 1000 ms; the one at 5000 is not yet over the hint, and the one at 6000 gives up.
    win::Sleep(poll_interval(status.dwWaitHint));
    if (!query_status(service, status)) {
      NORV_LOG_ERROR("QueryServiceStatusEx failed (%d)\n", static_cast<int>(win::GetLastError()));
      return;
    }
    if (status.dwCheckPoint > old_check_point) {
      start_tick = win::GetTickCount64();
      old_check_point = status.dwCheckPoint;
    } else if (status.dwCurrentState == win::SERVICE_STOP_PENDING &&
               win::GetTickCount64() - start_tick > status.dwWaitHint) {
      NORV_LOG_ERROR("Timeout waiting for service to stop\n");
      return;
    }
  }

  if (!win::StartServiceW(service, 0, nullptr)) {
    NORV_LOG_ERROR("StartService failed (%d)\n", static_cast<int>(win::GetLastError()));
    return;
  }
  NORV_LOG_INFO("Service start pending...\n");

  // `status` still holds the record from before the start, so it is read again; otherwise the loop
  // below would see a stopped service and end at once.
  if (!query_status(service, status)) {
    NORV_LOG_ERROR("QueryServiceStatusEx failed (%d)\n", static_cast<int>(win::GetLastError()));
    return;
  }
  start_tick = win::GetTickCount64();
  old_check_point = status.dwCheckPoint;
  while (status.dwCurrentState == win::SERVICE_START_PENDING) {
    win::Sleep(poll_interval(status.dwWaitHint));
    // Leaves the loop instead of the function, so the closing report is still written.
    if (!query_status(service, status)) {
      NORV_LOG_ERROR("QueryServiceStatusEx failed (%d)\n", static_cast<int>(win::GetLastError()));
      break;
    }
    // No state check is needed here, unlike in the stop loop: a service that has just reached
    // running may report check point 0 and wait hint 0 and so take the break below, but the state
    // is judged after the loop either way.
    if (status.dwCheckPoint > old_check_point) {
      start_tick = win::GetTickCount64();
      old_check_point = status.dwCheckPoint;
    } else if (win::GetTickCount64() - start_tick > status.dwWaitHint) {
      break;  // no progress within the wait hint
    }
  }

  if (status.dwCurrentState == win::SERVICE_RUNNING) {
    NORV_LOG_INFO("Service started successfully.\n");
  } else {
    NORV_LOG_ERROR(
        "Service not started. \nCurrent State: %d\nExit Code: %d\nCheck Point: %d\nWait Hint: %d\n",
        static_cast<int>(status.dwCurrentState), static_cast<int>(status.dwWin32ExitCode),
        static_cast<int>(status.dwCheckPoint), static_cast<int>(status.dwWaitHint));
  }
}

void wait_for_service_stop(win::SC_HANDLE manager, const std::wstring& service_name) {
  win::SC_HANDLE service = win::OpenServiceW(manager, service_name.c_str(), win::GENERIC_READ);
  if (service == nullptr) return;  // no such service
  win::SERVICE_STATUS status{};
  if (!win::QueryServiceStatus(service, &status)) {
    win::CloseServiceHandle(service);
    return;
  }
  // Set once and not moved by progress. The limit is tested after each sleep, so the wait ends at
  // the first poll past 30000 ms: with a wait hint of 200000 the polls come at 10000, 20000, 30000
  // and 40000, and the last one ends it.
  const win::ULONGLONG start_tick = win::GetTickCount64();
  while (status.dwCurrentState == win::SERVICE_STOP_PENDING) {
    NORV_LOG_INFO("Service %S stop pending...\n", service_name.c_str());
    win::Sleep(poll_interval(status.dwWaitHint));
    if (!win::QueryServiceStatus(service, &status)) {
      NORV_LOG_ERROR("QueryServiceStatus failed (%d)\n", static_cast<int>(win::GetLastError()));
      break;
    }
    if (status.dwCurrentState == win::SERVICE_STOPPED) {
      NORV_LOG_INFO("Service stopped successfully.\n");
    } else if (win::GetTickCount64() - start_tick > kStopWaitLimitMs) {
      NORV_LOG_ERROR("Service stop timed out.\n");
      break;
    }
  }
  // Reported but not acted on: a running service is neither stopped nor waited for.
  if (status.dwCurrentState == win::SERVICE_RUNNING)
    NORV_LOG_ERROR("Service %S is running\n", service_name.c_str());
  // A service marked for deletion goes away only when it has stopped and its last handle is
  // closed, so keeping this one open would hold the name and make the following creation fail.
  win::CloseServiceHandle(service);
}

}  // namespace norv::windows
