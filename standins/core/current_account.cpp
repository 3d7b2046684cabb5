#include "standins/current_account.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "standins/bounded_json.h"
#include "standins/system_root.h"

namespace standins {
namespace {

thread_local std::optional<std::string> t_impersonated;

}  // namespace

std::string current_account_name() {
  if (const char* env = std::getenv("NORV_IDENTITY"); env && *env) return env;
  return default_account_name();
}

std::string default_account_name() {
  std::ifstream in(root::system_folder() / "machine.json");
  if (in) {
    const auto machine = bounded_json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    if (machine && machine->is_object()) {
      const auto it = machine->find("defaultIdentity");
      if (it != machine->end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    }
  }
  return kSystemAccount;
}

std::string effective_account_name() { return t_impersonated ? *t_impersonated : current_account_name(); }

void set_thread_account_name(std::optional<std::string> account) { t_impersonated = std::move(account); }

}  // namespace standins
