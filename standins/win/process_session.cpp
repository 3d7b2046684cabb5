/*
 * Works out the session a process belongs to. For the calling process it uses the current account
 * and its own NORV_SESSION, for another one the entries in /proc/<pid>/environ. Both ways end in
 * session_of, where a valid session text wins, then the system account's session 0, then a logon
 * in the machine record, then the console session.
 */
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "standins/current_account.h"
#include "standins/identity.h"
#include "standins/machine_record.h"
#include "win/last_error.h"
#include "win/processes.h"
#include "win/sessions.h"

namespace win {
namespace {

// The length check comes before stoull, so the conversion cannot overflow and throw. Ten digits
// can still exceed 32 bits, as 4294967296 does, and that gives nothing.
std::optional<DWORD> decimal(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<DWORD>(value);
}

// The session rule of the identity model, for an account and an optional NORV_SESSION text.
DWORD session_of(const std::string& account_name, const std::optional<std::string>& session_text) {
  // Text that is not a valid number is passed over, and the account decides as if none had been
  // given.
  if (session_text)
    if (const auto session = decimal(*session_text)) return *session;
  const auto account = standins::find_account(account_name);
  if (account && account->kind == "system") return 0;
  // The system account's name also counts when the machine record has no such account. Names are
  // compared without regard to case.
  if (!account && strcasecmp(account_name.c_str(), standins::kSystemAccount) == 0) return 0;
  const auto machine = standins::read_machine_record();
  const auto sessions = machine.find("sessions");
  if (sessions != machine.end() && sessions->is_array()) {
    for (const auto& entry : *sessions) {
      // Skips an entry without a usable id, so it does not hide a later logon of the same user.
      if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_unsigned()) continue;
      const auto user = entry.value("user", std::string());
      if (!user.empty() && strcasecmp(user.c_str(), account_name.c_str()) == 0)
        return entry["id"].get<DWORD>();
    }
  }
  const DWORD console = WTSGetActiveConsoleSessionId();
  // The value 0xFFFFFFFF means that no session is attached to the console, and it must not be
  // passed on as a session number.
  return console == 0xFFFFFFFF ? 0 : console;
}

}  // namespace

BOOL ProcessIdToSessionId(DWORD process_id, DWORD* session_id) noexcept {
  if (session_id == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    if (process_id == GetCurrentProcessId()) {
      const char* session = std::getenv("NORV_SESSION");
      *session_id = session_of(standins::current_account_name(),
                               session ? std::optional<std::string>(session) : std::nullopt);
      return TRUE;
    }
    std::ifstream in("/proc/" + std::to_string(process_id) + "/environ", std::ios::binary);
    if (!in) {
      // The environment could not be opened. If the process's folder exists the process is there
      // but closed to us, otherwise there is no such process.
      SetLastError(::access(("/proc/" + std::to_string(process_id)).c_str(), F_OK) == 0
                       ? ERROR_ACCESS_DENIED
                       : ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Stands when the environment names no account or an empty one: the process then counts as
    // running under the caller's account.
    std::string account = standins::current_account_name();
    std::optional<std::string> session;
    std::string entry;
    while (std::getline(in, entry, '\0')) {
      if (entry.rfind("NORV_IDENTITY=", 0) == 0 && entry.size() > 14) account = entry.substr(14);
      if (entry.rfind("NORV_SESSION=", 0) == 0) session = entry.substr(13);
    }
    *session_id = session_of(account, session);
    return TRUE;
  } catch (...) {
    // The function is noexcept, so an exception leaving it would end the program. Each one becomes
    // this single error.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

}  // namespace win
