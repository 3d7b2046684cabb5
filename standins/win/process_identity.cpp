// Who a process is on the stand-in machine: the account, session and system root its environment
// names. A child's environment is known when it starts; any other process's is read from
// /proc/<pid>/environ, which holds the environment it was started with.

#include <cstdlib>
#include <string_view>

#include "proc_file.h"
#include "process_state.h"
#include "standins/current_account.h"
#include "standins/identity.h"
#include "standins/system_root.h"

namespace standins::processes {
namespace {

// Gives the value of the first entry with exactly this name. The equals sign must follow at once,
// so NORV_SESSION does not match an entry NORV_SESSION_X=1. An entry "NAME=" gives an empty
// string, which callers tell apart from nothing.
std::optional<std::string> value_of(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment)
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0)
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

bool names_this_root(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  try {
    // Compares normalized text, so /tmp/a/../b equals /tmp/b, but symbolic links are not followed.
    return std::filesystem::path(*text).lexically_normal() == root::path();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::uint32_t> session_number(const std::optional<std::string>& text) {
  // Ten digits are at most 9999999999, which fits the 64-bit sum, so the range check can wait
  // until the end: 4294967295 passes and 4294967296 does not.
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

process_identity identity_from_environment(const std::vector<std::string>& environment) {
  process_identity identity;
  identity.in_root = names_this_root(value_of(environment, "NORV_SYSTEM_ROOT"));
  const auto account = value_of(environment, "NORV_IDENTITY");
  identity.account = account && !account->empty() ? *account : default_account_name();
  const auto session = session_number(value_of(environment, "NORV_SESSION"));
  // An unusable session text counts as absent. The account must be settled first, as the default
  // session depends on it.
  identity.session = session ? *session : default_session_of(identity.account);
  return identity;
}

std::optional<process_identity> identity_of_pid(pid_t pid) {
  // The account can be switched while the process runs, and its own environ file would still show
  // the one it started with.
  if (pid == ::getpid()) return process_identity{current_account_name(), process_session_id(), true};
  const auto content = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  if (!content) return std::nullopt;
  std::vector<std::string> environment;
  std::size_t at = 0;
  while (at < content->size()) {
    const std::size_t end = content->find('\0', at);
    // Entries end in a null byte, but the last may lack it. For "A=1\0B=2" the stops are 3 and 7,
    // and `at` moves to 4 and then 8, past the end. Empty entries are skipped.
    const std::size_t stop = end == std::string::npos ? content->size() : end;
    if (stop > at) environment.emplace_back(*content, at, stop - at);
    at = stop + 1;
  }
  return identity_from_environment(environment);
}

}  // namespace standins::processes
