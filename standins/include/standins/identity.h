#pragma once
// Accounts and sessions of the stand-in machine (.system/machine.json) and the identity a process
// or thread acts as.
//
// The process's account is standins::current_account_name(); a thread may take another account
// for a while (impersonation), which changes what HKEY_CURRENT_USER, the user name and the
// user's known folders mean for that thread only. An account is elevated when its groups hold
// the administrators' group S-1-5-32-544.
//
// A process's session is $NORV_SESSION, else 0 for SYSTEM, else the first session its account is
// logged on to, else the console session, else 0.
//
// machine.json is read afresh on each call, so tests may change it. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standins {

struct Account {
  std::string name;
  std::string sid;
  std::string kind;                     // "system" or "user"
  std::vector<std::string> groups;      // SID texts, in the order machine.json lists them
  std::vector<std::string> privileges;  // short names: "debug", "tcb"
  std::optional<std::uint32_t> uid;     // a real Unix account to run its processes as (root only)

  bool elevated() const;
  bool is_system() const { return kind == "system"; }
  bool holds_privilege(const std::string& name) const;
};

struct Session {
  std::uint32_t id = 0;
  std::string state;  // "active", "connected", "disconnected", "listen"
  std::string user;   // empty when nobody is logged on
  bool console = false;
};

// The account of that name (compared without regard to ASCII case), if the machine has one.
std::optional<Account> find_account(const std::string& name);

// The account of that name, or a plain user account with an empty SID and no groups.
Account account_or_unknown(const std::string& name);

// The account the calling thread acts as: its impersonated account, else the process's.
// An account name missing from machine.json gives a plain user account with an empty SID.
Account effective_account();

// The sessions of machine.json in file order.
std::vector<Session> machine_sessions();

// Names of the users logged on in some session of machine.json, in session order.
std::vector<std::string> logged_on_users();

// The session a process of `account` runs in when nothing else says (see above).
std::uint32_t default_session_of(const std::string& account);

// This process's session: $NORV_SESSION when it is a number, else default_session_of.
std::uint32_t process_session_id();

// Makes the calling thread act as `account` (a new impersonation token in the account's session)
// until reset with std::nullopt.
void set_thread_account(std::optional<std::string> account);

}  // namespace standins
