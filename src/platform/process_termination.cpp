/*
 * Walks a snapshot of the machine's processes, compares executable names and, for kill, terminates
 * those that match. The searches and kill share one walk, so they select by the same test; kill
 * acts while the walk goes on. It first opens a process with the caller's present rights, and only
 * a refusal for access leads to the second path: enable the debug privilege on a token, open, put
 * the privilege back. Either way kill owns the handle and closes it.
 */
#include "platform/process_termination.h"

#include <cwchar>
#include <memory>

#include "logging/log.h"
#include "platform/text_conversion.h"
#include "win/last_error.h"
#include "win/processes.h"
#include "win/thread_description.h"
#include "win/toolhelp.h"
#include "win/user_tokens.h"

namespace norv::util::platform {
namespace {

// The token lives in a heap cell owned by a unique pointer, so the close is logged with the
// cell's address whatever path leaves the function.
struct token_closer {
  void operator()(win::HANDLE* cell) const {
    NORV_LOG_DEBUG("Close %p\n", static_cast<void*>(cell));
    win::CloseHandle(*cell);
    delete cell;
  }
};
using token_holder = std::unique_ptr<win::HANDLE, token_closer>;

constexpr win::DWORD kAdjustAndQuery = win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY;

// The thread's impersonation token when it has one, else the process token; null (logged) when
// neither opens.
token_holder open_token() {
  win::HANDLE token = nullptr;
  if (!win::OpenThreadToken(win::GetCurrentThread(), kAdjustAndQuery, win::FALSE, &token)) {
    const win::DWORD error = win::GetLastError();
    // ERROR_NO_TOKEN is the normal case of a thread that is not impersonating. Another error ends
    // the attempt, so the process token does not stand in for an impersonation token that exists
    // but cannot be opened.
    if (error != win::ERROR_NO_TOKEN) {
      NORV_LOG_WARN("Could not open thread token (err = 0X%08X)\n", error);
      return nullptr;
    }
    if (!win::OpenProcessToken(win::GetCurrentProcess(), kAdjustAndQuery, &token)) {
      NORV_LOG_WARN("Could not open process token (err = 0X%08X)\n", win::GetLastError());
      return nullptr;
    }
  }
  token_holder holder(new win::HANDLE(token));
  NORV_LOG_DEBUG("Init %p\n", static_cast<void*>(holder.get()));
  return holder;
}

// Opens a process for termination with SeDebugPrivilege switched on for the moment of the open.
win::HANDLE open_process_with_privileges(win::DWORD process_id) {
  const token_holder token = open_token();
  if (!token) {
    NORV_LOG_WARN("Could not get correct privileges\n");
    return nullptr;
  }
  win::TOKEN_PRIVILEGES request{};
  request.PrivilegeCount = 1;
  request.Privileges[0].Attributes = win::SE_PRIVILEGE_ENABLED;
  win::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &request.Privileges[0].Luid);

  // Receives the state of the privilege the call changes; if it was enabled already, the count
  // comes back 0 and the revert below changes nothing.
  win::TOKEN_PRIVILEGES previous{};
  win::DWORD previous_length = sizeof previous;
  if (!win::AdjustTokenPrivileges(*token, win::FALSE, &request, sizeof request, &previous,
                                  &previous_length)) {
    NORV_LOG_WARN("Could not adjust token privileges (err = 0X%08X)\n", win::GetLastError());
    return nullptr;
  }
  // AdjustTokenPrivileges reports success even when the token lacks the privilege, so the last
  // error has to be read as well, before another call changes it.
  if (win::GetLastError() == win::ERROR_NOT_ALL_ASSIGNED) {
    NORV_LOG_WARN("Could not assign debug privilege (err = 0X%08X)\n", win::ERROR_NOT_ALL_ASSIGNED);
    return nullptr;
  }

  const win::HANDLE process = win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE, process_id);
  NORV_LOG_DEBUG("Open process (res = 0X%08X)\n", win::GetLastError());

  // Runs whether or not the open worked; a failed revert is logged and the process handle still
  // returned.
  if (!win::AdjustTokenPrivileges(*token, win::FALSE, &previous, sizeof previous, nullptr, nullptr))
    NORV_LOG_WARN("Could not revert to the old privileges (err = 0X%08X)\n", win::GetLastError());
  return process;
}

// Calls `on_match` with the id of each process whose executable file name is `name`.
template <typename OnMatch>
void walk(const std::string& name, OnMatch on_match) {
  const std::wstring wanted = utf8_to_wide(name);
  const win::HANDLE snapshot = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPALL, 0);
  win::PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (bool more = win::Process32FirstW(snapshot, &entry); more;
       more = win::Process32NextW(snapshot, &entry)) {
    const std::size_t length = std::wcslen(entry.szExeFile);
    if (length == wanted.size() && std::wmemcmp(entry.szExeFile, wanted.data(), length) == 0)
      on_match(entry.th32ProcessID);
  }
  win::CloseHandle(snapshot);
}

}  // namespace

std::vector<std::uint32_t> find_processes_by_name(const std::string& name) {
  std::vector<std::uint32_t> ids;
  walk(name, [&](win::DWORD id) { ids.push_back(id); });
  return ids;
}

bool is_process_running(const std::string& name) { return !find_processes_by_name(name).empty(); }

std::vector<std::uint32_t> kill(const std::string& name) {
  std::vector<std::uint32_t> ended;
  walk(name, [&](win::DWORD id) {
    win::HANDLE process = win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE, id);
    if (process == nullptr) {
      const win::DWORD error = win::GetLastError();
      NORV_LOG_WARN("Could not open process for termination (err = 0X%08X)\n", error);
      // The return leaves the lambda alone, and the walk goes on with the next process. A process
      // that has ended since the snapshot gives another error and is not retried.
      if (error != win::ERROR_ACCESS_DENIED) return;
      process = open_process_with_privileges(id);
      if (process == nullptr) return;
    }
    // TerminateProcess does not wait, so an id listed here may belong to a process that is still
    // shutting down.
    if (win::TerminateProcess(process, 15))
      ended.push_back(id);
    else
      NORV_LOG_WARN("Could not open terminate process (err = 0X%08X)\n", win::GetLastError());
    win::CloseHandle(process);
  });
  return ended;
}

}  // namespace norv::util::platform
