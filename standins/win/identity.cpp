/*
 * Answers questions about accounts and sessions from the machine record, a JSON object that is
 * read anew for each lookup. Entries of the wrong shape are skipped instead of failing the lookup,
 * and an account that isn't listed becomes a plain user without SID, groups or privileges. The
 * session of an account is derived from its kind and the session list. Giving a thread an account
 * combines these steps: it looks up the session and installs an impersonation token carrying both.
 */
#include "standins/identity.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "standins/current_account.h"
#include "standins/machine_record.h"
#include "token_state.h"

namespace standins {
namespace {

constexpr const char* kAdministratorsGroup = "S-1-5-32-544";

// A missing or non-array member gives an empty list, and items that aren't strings are dropped:
// ["a", 5, "b"] yields "a" and "b".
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

bool same_name(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// A session number in decimal, or nothing.
std::optional<std::uint32_t> parse_session(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps the value, so "-18446744073709551615" would pass as 1
  // without the sign check. Overflowing text gives the largest 64-bit value, which the range check
  // refuses: "4294967295" is accepted, "4294967296" is not. Trailing characters, as in "12a", are
  // refused too.
  if (*end != '\0' || value > 0xFFFFFFFFull || text[0] == '-') return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Elevation follows from the listed groups alone, by exact comparison with the SID text.
bool Account::elevated() const {
  return std::find(groups.begin(), groups.end(), kAdministratorsGroup) != groups.end();
}

bool Account::holds_privilege(const std::string& name) const {
  return std::find(privileges.begin(), privileges.end(), name) != privileges.end();
}

// The first entry whose name matches without regard to case wins. The result carries the spelling
// of the record, not that of the caller.
std::optional<Account> find_account(const std::string& name) {
  const auto machine = read_machine_record();
  const auto accounts = machine.find("accounts");
  if (accounts == machine.end() || !accounts->is_array()) return std::nullopt;
  for (const auto& entry : *accounts) {
    if (!entry.is_object()) continue;
    const auto entry_name = string_of(entry, "name");
    if (entry_name.empty() || !same_name(entry_name, name)) continue;
    Account account{entry_name,
                    string_of(entry, "sid"),
                    string_of(entry, "kind"),
                    strings_of(entry, "groups"),
                    strings_of(entry, "privileges"),
                    std::nullopt};
    if (const auto uid = entry.find("uid"); uid != entry.end() && uid->is_number_unsigned())
      account.uid = uid->get<std::uint32_t>();
    return account;
  }
  return std::nullopt;
}

Account account_or_unknown(const std::string& name) {
  if (auto account = find_account(name)) return *account;
  return Account{name, "", "user", {}, {}, std::nullopt};
}

Account effective_account() { return account_or_unknown(effective_account_name()); }

std::vector<Session> machine_sessions() {
  std::vector<Session> out;
  const auto machine = read_machine_record();
  const auto list = machine.find("sessions");
  if (list == machine.end() || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    // Identifiers beyond 32 bits are dropped before the narrowing below, which would turn
    // 4294967296 into session 0.
    if (id == entry.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xFFFFFFFFull) continue;
    const auto console = entry.find("console");
    out.push_back({id->get<std::uint32_t>(), string_of(entry, "state"), string_of(entry, "user"),
                   console != entry.end() && console->is_boolean() && console->get<bool>()});
  }
  return out;
}

// Keeps the order in which users first appear in the session list; sessions without a user are
// passed over.
std::vector<std::string> logged_on_users() {
  std::vector<std::string> users;
  for (const auto& session : machine_sessions())
    if (!session.user.empty() && std::find(users.begin(), users.end(), session.user) == users.end())
      users.push_back(session.user);
  return users;
}

// The first rule that applies decides: 0 for a system account, then the account's own session,
// then the console session, then 0. With session 1 on the console and session 2 belonging to the
// account, the result is 2.
std::uint32_t default_session_of(const std::string& account) {
  const auto found = find_account(account);
  if (found && found->is_system()) return 0;
  const auto sessions = machine_sessions();
  for (const auto& session : sessions)
    if (!session.user.empty() && same_name(session.user, account)) return session.id;
  for (const auto& session : sessions)
    if (session.console) return session.id;
  return 0;
}

// A valid NORV_SESSION overrides the record; when it is unset or malformed, the current account
// decides.
std::uint32_t process_session_id() {
  if (const auto session = parse_session(std::getenv("NORV_SESSION"))) return *session;
  return default_session_of(current_account_name());
}

// Without an account, the thread's token is cleared.
void set_thread_account(std::optional<std::string> account) {
  if (!account) {
    tokens::set_thread_token(nullptr);
    return;
  }
  const std::uint32_t session = default_session_of(*account);
  tokens::set_thread_token(std::make_shared<tokens::token_state>(*account, session, win::TokenImpersonation));
}

}  // namespace standins
