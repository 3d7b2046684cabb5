/*
 * Works out which account code acts as, by falling through sources in order: a name set for the
 * calling thread, the NORV_IDENTITY variable, defaultIdentity in the root's machine record, and
 * last kSystemAccount. Nothing is cached here, so a changed variable is seen by the next call.
 */
#include "standins/current_account.h"

#include <fcntl.h>

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "standins/bounded_json.h"
#include "standins/file_bytes.h"
#include "standins/system_root.h"
#include "standins/unique_fd.h"

namespace standins {
namespace {

constexpr std::size_t kMaxMachineRecordBytes = 1 << 20;

// Each thread has its own value and starts with none, so setting a name on one thread leaves the
// others as they were.
thread_local std::optional<std::string> t_impersonated;

}  // namespace

std::string current_account_name() {
  // An empty variable counts as unset.
  if (const char* env = std::getenv("NORV_IDENTITY"); env && *env) return env;
  return default_account_name();
}

std::string default_account_name() {
  // Read through the descriptor of the root as it was judged; a missing root has no record.
  const unique_fd file = root::open_below(".system/machine.json", O_RDONLY);
  std::string text;
  if (file.valid() && read_descriptor_bytes(file.get(), kMaxMachineRecordBytes, text)) {
    const auto machine = bounded_json::parse(text);
    if (machine && machine->is_object()) {
      const auto it = machine->find("defaultIdentity");
      if (it != machine->end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    }
  }
  // Reached when the record cannot be read or parsed, or when defaultIdentity is missing, not a
  // string or empty.
  return kSystemAccount;
}

std::string effective_account_name() { return t_impersonated ? *t_impersonated : current_account_name(); }

void set_thread_account_name(std::optional<std::string> account) { t_impersonated = std::move(account); }

}  // namespace standins
