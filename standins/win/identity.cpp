#include "standins/identity.h"

#include <strings.h>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "standins/current_account.h"
#include "standins/machine_record.h"

namespace standins {
namespace {

thread_local std::optional<std::string> t_account;

constexpr const char* kAdministratorsGroup = "S-1-5-32-544";

std::vector<std::string> strings_of(const nlohmann::json& object, const char* member) {
  std::vector<std::string> out;
  const auto it = object.find(member);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::string string_of(const nlohmann::json& object, const char* member) {
  const auto it = object.find(member);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool Account::elevated() const {
  return std::find(groups.begin(), groups.end(), kAdministratorsGroup) != groups.end();
}

std::optional<Account> find_account(const std::string& name) {
  const auto machine = read_machine_record();
  const auto accounts = machine.find("accounts");
  if (accounts == machine.end() || !accounts->is_array()) return std::nullopt;
  for (const auto& entry : *accounts) {
    if (!entry.is_object()) continue;
    const auto entry_name = string_of(entry, "name");
    if (entry_name.empty() || strcasecmp(entry_name.c_str(), name.c_str()) != 0) continue;
    return Account{entry_name, string_of(entry, "sid"), string_of(entry, "kind"), strings_of(entry, "groups"),
                   strings_of(entry, "privileges")};
  }
  return std::nullopt;
}

Account effective_account() {
  const std::string name = t_account ? *t_account : current_account_name();
  if (auto account = find_account(name)) return *account;
  return Account{name, "", "user", {}, {}};
}

std::vector<std::string> logged_on_users() {
  const auto machine = read_machine_record();
  std::vector<std::string> users;
  const auto sessions = machine.find("sessions");
  if (sessions == machine.end() || !sessions->is_array()) return users;
  for (const auto& session : *sessions) {
    if (!session.is_object()) continue;
    const auto user = string_of(session, "user");
    if (!user.empty() && std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
  }
  return users;
}

void set_thread_account(std::optional<std::string> account) { t_account = std::move(account); }

}  // namespace standins
