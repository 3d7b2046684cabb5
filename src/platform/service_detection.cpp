/*
 * Tells from the groups in the process token whether the process runs as a service. The answer
 * starts as yes; a match with the interactive group sets it to no, and one with the service group
 * sets it to yes. If the token or its groups cannot be read, the list counts as empty and the
 * answer stays yes.
 */
#include "platform/service_detection.h"

#include "logging/log.h"
#include "win/handles.h"
#include "win/last_error.h"
#include "win/security_identity.h"

namespace norv::util {
namespace {

// A SID of the NT authority with one relative id, or null (logged) when it cannot be built.
win::PSID nt_sid(win::DWORD rid) {
  // Stays null if the call fails. A SID that was built belongs to the caller, who releases it with
  // FreeSid.
  win::PSID sid = nullptr;
  if (!win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid))
    return nullptr;
  return sid;
}

}  // namespace

bool running_as_service() {
  bool as_service = true;
  win::HANDLE token = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token)) {
    NORV_LOG_ERROR("Failed to open the process handle. GLE: %d\n", static_cast<int>(win::GetLastError()));
    return true;
  }

  win::TOKEN_GROUPS* groups = nullptr;
  win::DWORD size = 0;
  // Asked without a buffer, the call should fail with ERROR_INSUFFICIENT_BUFFER and leave the
  // needed bytes in size. Success or another error means there is no size to allocate by.
  if (win::GetTokenInformation(token, win::TokenGroups, nullptr, 0, &size) ||
      win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
    NORV_LOG_ERROR("GetTokenInformation() had a buffer measurement error. GLE: %d\n",
                   static_cast<int>(win::GetLastError()));
  } else {
    groups = static_cast<win::TOKEN_GROUPS*>(win::LocalAlloc(win::LMEM_ZEROINIT, size));
    if (groups && !win::GetTokenInformation(token, win::TokenGroups, groups, size, &size)) {
      NORV_LOG_ERROR("Failed to get token information for groups. GLE: %d\n",
                     static_cast<int>(win::GetLastError()));
    }
  }
  // The group list is a copy in its own memory, so the token is no longer needed.
  win::CloseHandle(token);

  const win::PSID interactive = nt_sid(win::SECURITY_INTERACTIVE_RID);
  if (!interactive) NORV_LOG_INFO("Failed to get the SID for the interactive groups.\n");
  const win::PSID service = nt_sid(win::SECURITY_SERVICE_RID);
  if (!service) NORV_LOG_INFO("Failed to get the SID for the service groups.\n");

  // A zero-filled list that could not be read holds no groups.
  const win::DWORD count = groups ? groups->GroupCount : 0;
  for (win::DWORD i = 0; i < count; ++i) {
    if (interactive && win::EqualSid(groups->Groups[i].Sid, interactive)) as_service = false;
    if (service && win::EqualSid(groups->Groups[i].Sid, service)) as_service = true;
  }

  win::FreeSid(interactive);
  win::FreeSid(service);
  win::LocalFree(groups);
  return as_service;
}

}  // namespace norv::util
