/*
 * Keeps the changing part of a token, its session and switched-on privileges, behind a per-token
 * mutex, hands out handles that share one state, and settles which token a thread acts with.
 * Process tokens live in one map keyed by account name, while an impersonation token sits in a
 * thread-local slot. effective_token() looks at the slot first and falls back to the map, so
 * set_thread_token() changes the answer for the calling thread only.
 */
#include "token_state.h"

#include <strings.h>

#include <map>

#include "standins/current_account.h"
#include "win/security_identity.h"

namespace standins::tokens {
namespace {

// Account names compare without regard to ASCII case.
struct case_free_less {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

thread_local std::shared_ptr<token_state> t_thread_token;

}  // namespace

std::uint32_t token_state::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

void token_state::set_session(std::uint32_t session) {
  std::lock_guard lock(mutex_);
  session_ = session;
}

bool token_state::privilege_enabled(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return enabled_.count(name) != 0;
}

bool token_state::set_privilege(const std::string& name, bool enabled, bool* was_enabled) {
  // A privilege the account does not hold leaves both the set and `was_enabled` untouched.
  if (!account().holds_privilege(name)) return false;
  std::lock_guard lock(mutex_);
  if (was_enabled) *was_enabled = enabled_.count(name) != 0;
  if (enabled)
    enabled_.insert(name);
  else
    enabled_.erase(name);
  return true;
}

std::shared_ptr<token_state> token_state::duplicate(win::TOKEN_TYPE type) const {
  std::lock_guard lock(mutex_);
  auto copy = std::make_shared<token_state>(account_, session_, type);
  copy->enabled_ = enabled_;
  return copy;
}

win::HANDLE open_handle(std::shared_ptr<token_state> state, win::DWORD access) {
  if (access & win::MAXIMUM_ALLOWED) access = win::TOKEN_ALL_ACCESS;
  return handles::insert(std::make_shared<token_handle>(std::move(state), access));
}

std::shared_ptr<token_state> process_token(const std::string& account) {
  static std::mutex mutex;
  // Allocated once and never deleted, so the tokens stay reachable while other statics are
  // destroyed at exit.
  static auto* tokens = new std::map<std::string, std::shared_ptr<token_state>, case_free_less>;
  const std::uint32_t session = process_session_id();
  std::lock_guard lock(mutex);
  auto& token = (*tokens)[account];
  if (!token)
    token = std::make_shared<token_state>(account, session, win::TokenPrimary);
  else
    token->set_session(session);
  return token;
}

std::shared_ptr<token_state> thread_token() { return t_thread_token; }

void set_thread_token(std::shared_ptr<token_state> token) {
  // The name has to be read before the next line moves `token` away; a null token clears both the
  // name and the slot.
  set_thread_account_name(token ? std::optional<std::string>(token->account_name()) : std::nullopt);
  t_thread_token = std::move(token);
}

std::shared_ptr<token_state> effective_token() {
  if (auto token = thread_token()) return token;
  return process_token(current_account_name());
}

}  // namespace standins::tokens
