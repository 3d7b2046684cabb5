#pragma once
// Accounts of the stand-in machine (.system/machine.json) and the identity a thread acts as.
//
// The process's account is standins::current_account_name(); a thread may take another account
// for a while (impersonation), which changes what HKEY_CURRENT_USER, the user name and the
// user's known folders mean for that thread only. An account is elevated when its groups hold
// the administrators' group S-1-5-32-544. Any thread may call these functions.

#include <optional>
#include <string>
#include <vector>

namespace standins {

struct Account {
  std::string name;
  std::string sid;
  std::string kind;  // "system" or "user"
  std::vector<std::string> groups;
  std::vector<std::string> privileges;

  bool elevated() const;
};

// The account of that name (compared without regard to ASCII case), if the machine has one.
std::optional<Account> find_account(const std::string& name);

// The account the calling thread acts as: its impersonated account, else the process's.
// An account name missing from machine.json gives a plain user account with an empty SID.
Account effective_account();

// Names of the users logged on in some session of machine.json, in session order.
std::vector<std::string> logged_on_users();

// Makes the calling thread act as `account` until reset with std::nullopt.
void set_thread_account(std::optional<std::string> account);

}  // namespace standins
