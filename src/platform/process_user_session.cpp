// norv::platform::Process::spawnFromSystemAsCurrentUser: from a service, start the child in the
// active user's session. The child runs under the service's own account (a copy of the process
// token moved into that session); the user's token only proves that someone is logged on there,
// which asking for it also requires the rights of the local system.

#include "logging/log.h"
#include "platform/process.h"
#include "platform/process_text.h"
#include "platform/service_helpers.h"
#include "standins/path_text.h"
#include "standins/spawn.h"
#include "win/last_error.h"
#include "win/security_identity.h"
#include "win/sessions.h"
#include "win/user_tokens.h"

namespace norv::platform {
namespace {

// A token handle closed when the scope ends, also when a conversion throws.
class owned_token {
 public:
  owned_token() = default;
  ~owned_token() {
    if (handle != nullptr) win::CloseHandle(handle);
  }
  owned_token(const owned_token&) = delete;
  owned_token& operator=(const owned_token&) = delete;
  win::HANDLE handle = nullptr;
};

int last_error() { return static_cast<int>(win::GetLastError()); }

}  // namespace

bool Process::spawnFromSystemAsCurrentUser(bool detached) {
  const std::uint32_t session = service_helpers::getActiveSessionID();
  {
    owned_token user;
    if (!win::WTSQueryUserToken(session, &user.handle)) {
      user.handle = nullptr;
      NORV_LOG_ERROR("Failed to obtain access token (WTSQueryUserToken), error: %d", last_error());
      return false;
    }
  }
  owned_token own;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_ALL_ACCESS, &own.handle)) {
    own.handle = nullptr;
    NORV_LOG_ERROR("Failed to open access token (OpenProcessToken), error: %d", last_error());
    return false;
  }
  owned_token primary;
  if (!win::DuplicateTokenEx(own.handle, 0, nullptr, win::SecurityImpersonation, win::TokenPrimary,
                             &primary.handle)) {
    primary.handle = nullptr;
    NORV_LOG_ERROR("Failed to duplicate access token (DuplicateTokenEx), error: %d", last_error());
    return false;
  }
  const win::DWORD session_id = session;
  if (!win::SetTokenInformation(primary.handle, win::TokenSessionId, &session_id, sizeof session_id)) {
    NORV_LOG_ERROR("Failed to set access token (SetTokenInformation), error: %d", last_error());
    return false;
  }

  // The start-up record would name the desktop "winsta0\default" and hand no standard handles;
  // here the child simply gets none of ours.
  (void)wide_command_line();
  const std::wstring directory = detail::strict_wide(working_directory_);
  const std::wstring environment = buildEnvironment(nullptr);

  standins::spawn_options options;
  options.detached = detached;
  options.program_fd = executable_fd_;
  options.token = primary.handle;
  if (!environment.empty()) options.environment = detail::block_entries(environment);
  if (!directory.empty())
    options.working_directory = standins::path::from_windows(std::wstring_view(directory));
  information_ = {};
  const auto program = standins::path::from_windows(std::string_view(executable_path_));
  if (program.empty() || !standins::spawn(program, arguments_, options, &information_)) {
    NORV_LOG_ERROR("Failed to spawn process (CreateProcessAsUserW), error: %d", last_error());
    return false;
  }
  return true;
}

}  // namespace norv::platform
