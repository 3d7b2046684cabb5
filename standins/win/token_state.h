#pragma once
// The token model of the stand-in platform, shared by the identity, token, session and process
// stand-ins (private to standins_win).
//
// A token names an account of machine.json, a session, a type (primary or impersonation) and the
// privileges it has switched on. Its groups, SID and held privileges are read from machine.json
// when asked, so a test that changes the file is seen at once. Every handle opened on one token
// shares its state: switching a privilege on through one handle shows through the others, as
// with the process token, which all threads share. Each handle keeps its own access mask.
//
// The calling thread acts as its impersonation token while it has one, else as the process
// token of current_account_name(). Thread-safe: the state's own members are guarded by its mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "standins/identity.h"
#include "win/handles.h"
#include "win/user_tokens.h"

namespace standins::tokens {

class token_state {
 public:
  token_state(std::string account, std::uint32_t session, win::TOKEN_TYPE type)
      : account_(std::move(account)), type_(type), session_(session) {}

  const std::string& account_name() const { return account_; }
  Account account() const { return account_or_unknown(account_); }
  win::TOKEN_TYPE type() const { return type_; }

  std::uint32_t session() const;
  void set_session(std::uint32_t session);

  bool privilege_enabled(const std::string& name) const;
  // Switches a privilege the account holds on or off; false (nothing changed) when not held.
  // `was_enabled` receives the state before.
  bool set_privilege(const std::string& name, bool enabled, bool* was_enabled);

  // A new token of the given type with this one's account, session and switched-on privileges.
  std::shared_ptr<token_state> duplicate(win::TOKEN_TYPE type) const;

 private:
  const std::string account_;
  const win::TOKEN_TYPE type_;
  mutable std::mutex mutex_;
  std::uint32_t session_;
  std::set<std::string> enabled_;
};

// What a token handle names: the shared state and the access the handle was opened with.
class token_handle : public handles::object {
 public:
  token_handle(std::shared_ptr<token_state> state, win::DWORD access)
      : state(std::move(state)), access(access) {}
  const std::shared_ptr<token_state> state;
  const win::DWORD access;
};

// A new handle on `state` with `access` (MAXIMUM_ALLOWED counts as all access).
win::HANDLE open_handle(std::shared_ptr<token_state> state, win::DWORD access);

// The process token of `account`: one state per account for the life of the process, its session
// refreshed from process_session_id() on each call.
std::shared_ptr<token_state> process_token(const std::string& account);

// The calling thread's impersonation token, or null.
std::shared_ptr<token_state> thread_token();
void set_thread_token(std::shared_ptr<token_state> token);

// The token the calling thread acts with: its impersonation token, else the process token.
std::shared_ptr<token_state> effective_token();

}  // namespace standins::tokens
