// Opening processes by id, ending them, and what can be asked of a process handle: its exit
// code, image path, times and session.

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <sstream>

#include "fail_with_error.h"
#include "pidfd.h"
#include "proc_file.h"
#include "process_state.h"
#include "standins/identity.h"
#include "standins/utf.h"
#include "token_state.h"
#include "win/last_error.h"
#include "win/processes.h"

namespace win {
namespace {

using standins::processes::process_handle;
using standins::processes::process_state;

// FILETIME counts 100-nanosecond steps from 1601, so this offset is added to times counted from
// 1970.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
// Rights that OpenProcess grants for a process of any account; one bit beyond these brings in
// may_control.
constexpr DWORD kFreeAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

bool same_account(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Whether the calling thread may terminate or inspect a process of `target`.
bool may_control(const std::optional<standins::processes::process_identity>& target) {
  if (!target || !target->in_root) return false;  // unknown, or not of this machine
  const auto token = standins::tokens::effective_token();
  const auto caller = token->account();
  // The rules run from narrow to broad: the same account suffices, an elevated caller also reaches
  // other accounts except system ones, and the debug privilege covers what remains.
  if (same_account(caller.name, target->account)) return true;
  const bool target_is_system = standins::account_or_unknown(target->account).is_system();
  if (caller.elevated() && !target_is_system) return true;
  return token->privilege_enabled("debug");
}

std::shared_ptr<process_handle> process_with(HANDLE process, DWORD access) {
  auto found = standins::processes::find_process(process);
  if (!found) return nullptr;
  // Every requested bit must have been granted when the handle was opened. A handle holding only
  // SYNCHRONIZE is refused for PROCESS_TERMINATE, whoever the caller is now.
  if ((found->access & access) != access) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return found;
}

std::optional<std::string> image_path(pid_t pid) {
  char buffer[4096];
  const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer);
  // readlink neither adds a terminator nor reports truncation, so a completely filled buffer is
  // treated as a path that was cut off.
  if (length <= 0 || length == static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

FILETIME file_time(std::uint64_t ticks) {
  // The low 32 bits come first: 0x100000002 becomes low 2 and high 1.
  return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

std::optional<std::uint64_t> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string word;
  while (in >> word)
    if (word == "btime") {
      std::uint64_t value;
      if (in >> value) return value;
    }
  return std::nullopt;
}

}  // namespace

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  if (exit_code == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const auto found = process_with(process, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!found) return FALSE;
  const auto code = found->state->exit_code();
  if (!code) return fail(ERROR_ACCESS_DENIED);
  *exit_code = *code;
  return TRUE;
}

HANDLE OpenProcess(DWORD desired_access, BOOL /*inherit_handle*/, DWORD process_id) {
  if (process_id == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    const auto pid = static_cast<pid_t>(process_id);
    // A child already known here keeps its existing state; for other processes a pidfd is opened,
    // which goes on naming the same process even if the number is reused.
    auto state = standins::processes::find_child(pid);
    if (!state) {
      const int pidfd = standins::processes::pidfd_open(pid);
      if (pidfd < 0) {
        // An id that names no process is reported as a bad parameter, other failures as denied
        // access.
        SetLastError(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return nullptr;
      }
      state = std::make_shared<process_state>(pid, pidfd);
    }
    // SYNCHRONIZE alone skips the check, while SYNCHRONIZE with PROCESS_TERMINATE needs
    // may_control. The access granted is stored in the handle, where process_with tests it on
    // later calls.
    if ((desired_access & ~kFreeAccess) != 0 && !may_control(state->identity())) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    return standins::handles::insert(
        std::make_shared<process_handle>(std::move(state), desired_access, false));
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL TerminateProcess(HANDLE process, UINT /*exit_code*/) {
  const auto found = process_with(process, PROCESS_TERMINATE);
  if (!found) return FALSE;
  if (!found->state->kill()) return fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

DWORD K32GetModuleFileNameExW(HANDLE process, void* module, LPWSTR file_name, DWORD size) {
  if (module != nullptr || file_name == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto found = process_with(process, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (!found) return 0;
  const auto path = image_path(found->state->pid());
  const auto wide = path ? standins::utf::to_wide(*path) : std::nullopt;
  if (!wide) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // One place is kept for the terminator. With size 5 and a path of 9 characters, 4 are copied, 4
  // is returned and the last error is ERROR_INSUFFICIENT_BUFFER.
  const std::size_t copied = std::min<std::size_t>(wide->size(), size - 1);
  std::wmemcpy(file_name, wide->data(), copied);
  file_name[copied] = L'\0';
  if (copied < wide->size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<DWORD>(copied);
}

BOOL QueryFullProcessImageNameA(HANDLE process, DWORD /*flags*/, char* name, DWORD* size) {
  if (name == nullptr || size == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const auto found = process_with(process, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!found) return FALSE;
  const auto path = image_path(found->state->pid());
  if (!path) return fail(ERROR_ACCESS_DENIED);
  constexpr std::size_t kMaxPath = 260;
  // The longest path accepted has 259 characters, however large the caller's buffer. On input
  // *size is the capacity including the terminator, on success the length without it; a failure
  // leaves it unchanged.
  if (path->size() >= kMaxPath || path->size() + 1 > *size) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(name, path->c_str(), path->size() + 1);
  *size = static_cast<DWORD>(path->size());
  return TRUE;
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  if (creation == nullptr || exit == nullptr || kernel == nullptr || user == nullptr)
    return fail(ERROR_INVALID_PARAMETER);
  const auto found = process_with(process, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!found) return FALSE;
  // A process that is gone gives an empty text, which has no closing parenthesis and so ends as
  // ERROR_ACCESS_DENIED below.
  const std::string stat =
      standins::read_proc_file("/proc/" + std::to_string(found->state->pid()) + "/stat").value_or("");
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so only the last one marks where the numbered fields begin.
  const auto close = stat.rfind(')');
  const auto boot = boot_time_seconds();
  if (close == std::string::npos || !boot) return fail(ERROR_ACCESS_DENIED);
  // Fields after the command name, numbered from 3 (the state).
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  // Field 22 sits at index 19, so 20 values are the least that the lookups below need.
  if (values.size() < 20) return fail(ERROR_ACCESS_DENIED);
  const auto field = [&](int number) { return std::stoull(values[static_cast<std::size_t>(number - 3)]); };
  const auto ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const std::uint64_t start = field(22);
  // Whole seconds and leftover ticks are converted separately to keep the fraction. At 100 ticks
  // per second, a start of 250 and a boot time of 1000 give 1002 seconds plus 5000000 steps, that
  // is 10025000000.
  const std::uint64_t created = (*boot + start / ticks_per_second) * 10000000ull +
                                (start % ticks_per_second) * 10000000ull / ticks_per_second;
  *creation = file_time(created + kUnixEpochAsFileTime);
  *exit = file_time(0);
  *user = file_time(field(14) * 10000000ull / ticks_per_second);
  *kernel = file_time(field(15) * 10000000ull / ticks_per_second);
  return TRUE;
}

BOOL ProcessIdToSessionId(DWORD process_id, DWORD* session_id) noexcept {
  if (session_id == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const auto pid = static_cast<pid_t>(process_id);
  std::optional<standins::processes::process_identity> identity;
  if (auto child = standins::processes::find_child(pid)) {
    identity = child->identity();
  } else {
    // Zero is ruled out first because kill would take it as the caller's own process group. Signal
    // 0 only probes, and a failure other than ESRCH, such as EPERM, still means that the process
    // exists.
    if (process_id == 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return fail(ERROR_INVALID_PARAMETER);
    identity = standins::processes::identity_of_pid(pid);
  }
  // Here the process was found but its identity could not be told, hence a different error from
  // that for an unknown id.
  if (!identity) return fail(ERROR_ACCESS_DENIED);
  *session_id = identity->session;
  return TRUE;
}

}  // namespace win
