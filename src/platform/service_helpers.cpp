/*
 * Finds the active session's user and lets the calling thread act as a token's user when the
 * process is a service. getUserTokenForActiveSession() builds on getActiveSessionID(), and the
 * guard asks isRunningAsService() before it sets its token on the thread. Failures are logged here
 * and reach the caller as 0, null or, for the service test, true.
 */
#include "platform/service_helpers.h"

#include <vector>

#include "logging/log.h"
#include "platform/session_lookup.h"
#include "win/security_identity.h"
#include "win/sessions.h"
#include "win/user_tokens.h"

namespace norv::platform::service_helpers {
namespace {

// A missing handle can be null or INVALID_HANDLE_VALUE, so both are ruled out before a token is
// set or closed.
bool is_real_token(win::HANDLE token) { return token != nullptr && token != win::INVALID_HANDLE_VALUE; }

int last_error() { return static_cast<int>(win::GetLastError()); }

// The process token's group list (empty when it cannot be read), after the failures are logged.
std::vector<unsigned char> process_groups() {
  win::HANDLE token = nullptr;
  // This opens the token of the process, not of the thread, so the groups are not those of a user
  // the thread acts as.
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token)) {
    NORV_LOG_ERROR("Failed to open the process handle. GLE: %d", last_error());
    return {};
  }
  std::vector<unsigned char> groups;
  win::DWORD size = 0;
  // The call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and leave the
  // needed byte count in size; success or another error means there is no size to work with.
  if (win::GetTokenInformation(token, win::TokenGroups, nullptr, 0, &size) ||
      win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
    NORV_LOG_ERROR("GetTokenInformation() had a buffer measurement error. GLE: %d", last_error());
  } else {
    groups.assign(size, 0);
    if (!win::GetTokenInformation(token, win::TokenGroups, groups.data(), size, &size)) {
      NORV_LOG_ERROR("Failed to get token information for groups. GLE: %d", last_error());
      // Zeroing the buffer makes GroupCount 0, so isRunningAsService() finds no group and keeps
      // its default answer, true.
      std::fill(groups.begin(), groups.end(), 0);
    }
  }
  win::CloseHandle(token);
  return groups;
}

}  // namespace

std::uint32_t getActiveSessionID() {
  const auto lookup = detail::find_active_session();
  if (!lookup.enumerated) {
    NORV_LOG_ERROR("WTSEnumerateSessions failed: error=0x%08X", lookup.error);
    return 0;
  }
  NORV_LOG_INFO("Active sessions count = %u", lookup.count);
  NORV_LOG_INFO("Active sessions id = %u", lookup.active);
  return lookup.active;
}

win::HANDLE getUserTokenForActiveSession() {
  const std::uint32_t session = getActiveSessionID();
  if (session == 0) {
    NORV_LOG_ERROR("Failed to obtain active session. getActiveSessionID() returned: %u", session);
    return nullptr;
  }
  win::HANDLE token = nullptr;
  if (!win::WTSQueryUserToken(session, &token)) {
    NORV_LOG_ERROR("Failed to obtain user token for the session: 0x%08X", win::GetLastError());
    return nullptr;
  }
  return token;
}

bool isRunningAsService() {
  auto groups = process_groups();
  win::PSID interactive = nullptr;
  win::PSID service = nullptr;
  if (!win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 1, win::SECURITY_INTERACTIVE_RID, 0, 0, 0,
                                     0, 0, 0, 0, &interactive)) {
    NORV_LOG_INFO("Failed to get the SID for the interactive groups.");
    // A null SID drops only its own comparison in the loop below; the other one still counts.
    interactive = nullptr;
  }
  if (!win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 1, win::SECURITY_SERVICE_RID, 0, 0, 0, 0, 0,
                                     0, 0, &service)) {
    NORV_LOG_INFO("Failed to get the SID for the service groups.");
    service = nullptr;
  }
  bool answer = true;
  if (!groups.empty()) {
    const auto* list = reinterpret_cast<const win::TOKEN_GROUPS*>(groups.data());
    // There is no early exit, because a later match must override an earlier one: SERVICE followed
    // by INTERACTIVE sets true, then false.
    for (win::DWORD i = 0; i < list->GroupCount; ++i) {
      const win::PSID sid = list->Groups[i].Sid;
      if (interactive && win::EqualSid(sid, interactive)) answer = false;
      if (service && win::EqualSid(sid, service)) answer = true;
    }
  }
  if (interactive) win::FreeSid(interactive);
  if (service) win::FreeSid(service);
  return answer;
}

TryImpersonateThreadAsUser::TryImpersonateThreadAsUser(win::HANDLE token) : token_(token) {
  if (is_real_token(token_) && isRunningAsService()) {
    // A null thread pointer means the calling thread. impersonated_ becomes true only on success,
    // so the destructor reverts nothing that was not set.
    impersonated_ = win::SetThreadToken(nullptr, token_) != win::FALSE;
    NORV_LOG_INFO("Tried to impersonate thread. Result: %s. Err: %d", impersonated_ ? "SUCCESS" : "FAILED",
                  last_error());
  } else {
    NORV_LOG_INFO("Request to impersonate the thread, but token is invalid or running not as system");
  }
}

TryImpersonateThreadAsUser::~TryImpersonateThreadAsUser() {
  if (impersonated_) {
    const bool reverted = win::RevertToSelf() != win::FALSE;
    NORV_LOG_INFO("Tried to revert the impersonation. Result: %s. Err: %d", reverted ? "SUCCESS" : "FAILED",
                  last_error());
  }
  // The guard owns the token even when it was never set on the thread, so closing does not depend
  // on impersonated_. It comes after the revert.
  if (is_real_token(token_)) win::CloseHandle(token_);
}

}  // namespace norv::platform::service_helpers
