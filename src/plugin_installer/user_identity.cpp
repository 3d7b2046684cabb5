// The user look-up of CPlugInBase: whether the installer runs without an interactive logon, and
// the SID of the user whose registry hive holds the add-in registrations.
//
// Run without an interactive logon (as a service), the installer manages the add-ins of the
// console session's user, the one it also installs for; that user's token comes from the
// console session itself. The shell process "explorer.exe" stands in only when that token
// cannot be had, and then only a shell of the console session started from the Windows folder
// counts: any user can start a program of that name, and must not steer whose hive is scanned.
#include <cwctype>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "plugin_installer/plugin_base.h"
#include "plugin_installer/plugin_folders.h"
#include "win/last_error.h"
#include "win/processes.h"
#include "win/security_identity.h"
#include "win/sessions.h"
#include "win/toolhelp.h"
#include "win/user_tokens.h"

namespace {

constexpr win::DWORD kAnySession = 0xFFFFFFFF;
constexpr win::DWORD kSubkeyNameUnits = 512;
constexpr win::DWORD kErrorNotFound = 1168;

// Closes a handle when it goes out of scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(win::HANDLE handle = nullptr) : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ != nullptr) win::CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  win::HANDLE get() const { return handle_; }
  win::HANDLE* put() { return &handle_; }

 private:
  win::HANDLE handle_;
};

bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

// The first process in snapshot order whose image file name is `name` (case ignored), in
// `session` unless it is kAnySession, that the caller may open and whose image path `accept`s.
win::HANDLE FindProcess(const wchar_t* name, win::DWORD session,
                        const std::function<bool(const std::wstring&)>& accept) {
  const ScopedHandle snapshot(win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == nullptr || snapshot.get() == win::INVALID_HANDLE_VALUE) return nullptr;
  win::PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (win::BOOL more = win::Process32FirstW(snapshot.get(), &entry); more;
       more = win::Process32NextW(snapshot.get(), &entry)) {
    if (session != kAnySession) {
      win::DWORD process_session = 0;
      if (!win::ProcessIdToSessionId(entry.th32ProcessID, &process_session) || process_session != session)
        continue;
    }
    const win::HANDLE process = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    std::wstring image;
    CPlugInBase::GetProcessImageName(image, process);
    if (!image.empty() && EqualIgnoringCase(std::filesystem::path(image).filename().wstring(), name) &&
        accept(image)) {
      win::SetLastError(0);
      return process;
    }
    win::CloseHandle(process);
  }
  win::SetLastError(kErrorNotFound);
  return nullptr;
}

// A primary token of the console session's user, or null when there is none or this process may
// not have it.
win::HANDLE ConsoleUserToken() {
  const win::DWORD console = win::WTSGetActiveConsoleSessionId();
  if (console == kAnySession) return nullptr;
  win::HANDLE token = nullptr;
  if (win::WTSQueryUserToken(console, &token)) return token;
  // The fallback: the shell of the console session, started from the Windows folder.
  const std::filesystem::path windows_folder(plugin_folders::WindowsFolder());
  const ScopedHandle shell(FindProcess(L"explorer.exe", console, [&](const std::wstring& image) {
    std::error_code error;
    return std::filesystem::equivalent(std::filesystem::path(image).parent_path(), windows_folder, error);
  }));
  if (shell.get() == nullptr) return nullptr;
  if (!win::OpenProcessToken(shell.get(), win::TOKEN_DUPLICATE | win::TOKEN_QUERY, &token)) return nullptr;
  return token;
}

// The name `GetUserNameW` gives while the thread acts as the token's user; empty on failure.
std::wstring UserNameOf(win::HANDLE token) {
  if (!win::ImpersonateLoggedOnUser(token)) return {};
  std::wstring name;
  win::DWORD size = 0;
  win::GetUserNameW(nullptr, &size);
  if (size > 0) {
    std::vector<wchar_t> buffer(size, L'\0');
    if (win::GetUserNameW(buffer.data(), &size)) name = buffer.data();
  }
  win::RevertToSelf();
  return name;
}

}  // namespace

int CPlugInBase::IsNonInteractive() {
  int non_interactive = 1;
  win::HANDLE token = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token)) return 1;
  win::DWORD size = 0;
  win::GetTokenInformation(token, win::TokenGroups, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  auto* groups = reinterpret_cast<win::TOKEN_GROUPS*>(buffer.data());
  if (size >= sizeof(win::DWORD) && win::GetTokenInformation(token, win::TokenGroups, groups, size, &size)) {
    win::PSID interactive = nullptr;
    win::PSID service = nullptr;
    win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 1, win::SECURITY_INTERACTIVE_RID, 0, 0, 0, 0,
                                  0, 0, 0, &interactive);
    win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 1, win::SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0,
                                  0, &service);
    for (win::DWORD i = 0; i < groups->GroupCount; ++i) {
      if (interactive && win::EqualSid(groups->Groups[i].Sid, interactive)) non_interactive = 0;
      if (service && win::EqualSid(groups->Groups[i].Sid, service)) non_interactive = 1;
    }
    win::FreeSid(interactive);
    win::FreeSid(service);
  }
  win::CloseHandle(token);
  return non_interactive;
}

std::wstring& CPlugInBase::GetCurrentUserSid(std::wstring& sid) {
  sid.clear();
  ScopedHandle token;
  if (IsNonInteractive()) {
    *token.put() = ConsoleUserToken();
  } else if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_DUPLICATE | win::TOKEN_QUERY,
                                    token.put())) {
    return sid;
  }
  if (token.get() == nullptr) return sid;
  ScopedHandle duplicate;
  if (!win::DuplicateTokenEx(token.get(), win::MAXIMUM_ALLOWED, nullptr, win::SecurityIdentification,
                             win::TokenPrimary, duplicate.put()))
    return sid;
  const std::wstring user = UserNameOf(duplicate.get());
  if (user.empty()) return sid;

  win::DWORD sid_size = 0;
  win::DWORD domain_size = 0;
  win::SID_NAME_USE use{};
  const bool sized =
      !win::LookupAccountNameW(nullptr, user.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  std::vector<unsigned char> sid_buffer(sid_size, 0);
  std::vector<wchar_t> domain(domain_size, L'\0');
  if (!sized || !win::LookupAccountNameW(nullptr, user.c_str(), sid_buffer.data(), &sid_size, domain.data(),
                                         &domain_size, &use)) {
    NORV_LOG_ERROR(
        "CPlugInBase::GetCurrentUserSid: can not get account SID with lookup api. Try direct registry "
        "search.\n");
    return GetUserSidDirectly(sid, user);
  }
  wchar_t* text = nullptr;
  if (!win::ConvertSidToStringSidW(sid_buffer.data(), &text)) {
    NORV_LOG_ERROR(
        "CPlugInBase::GetCurrentUserSid: can not convert account SID to string. Try direct registry "
        "search.\n");
    return GetUserSidDirectly(sid, user);
  }
  sid = text;
  win::LocalFree(text);
  return sid;
}

std::wstring& CPlugInBase::GetUserSidDirectly(std::wstring& sid, const std::wstring& user) {
  sid.clear();
  win::HKEY users = nullptr;
  if (const win::LONG error = win::RegOpenKeyExW(win::HKEY_USERS, nullptr, 0, win::KEY_READ, &users);
      error != win::ERROR_SUCCESS) {
    NORV_LOG_ERROR("CPlugInBase::GetUserSidDirectly: could not open HKEY_USERS key, error - %d\n", error);
    return sid;
  }
  win::LONG status = win::ERROR_SUCCESS;
  win::DWORD index = 0;
  for (;; ++index) {
    wchar_t subkey[kSubkeyNameUnits] = {};
    win::DWORD subkey_size = kSubkeyNameUnits;
    status = win::RegEnumKeyExW(users, index, subkey, &subkey_size, nullptr, nullptr, nullptr, nullptr);
    if (status != win::ERROR_SUCCESS) break;
    const std::wstring environment = std::wstring(subkey) + L"\\Volatile Environment";
    // Sizes in bytes of UTF-16 text, as the registry counts them; the buffer holds one wide
    // character per unit.
    win::DWORD size = 2 * kSubkeyNameUnits;
    std::vector<wchar_t> value(size / 2, L'\0');
    win::LONG read;
    while ((read = win::RegGetValueW(users, environment.c_str(), L"USERNAME", win::RRF_RT_REG_SZ, nullptr,
                                     value.data(), &size)) == static_cast<win::LONG>(win::ERROR_MORE_DATA))
      value.assign(size / 2 + 1, L'\0');
    if (read != win::ERROR_SUCCESS) continue;
    if (std::wstring(value.data(), wcsnlen(value.data(), value.size())) == user) {
      sid = subkey;
      win::RegCloseKey(users);
      return sid;
    }
  }
  win::RegCloseKey(users);
  if (status == static_cast<win::LONG>(win::ERROR_NO_MORE_ITEMS))
    NORV_LOG_ERROR("CPlugInBase::GetUserSidDirectly: could not find SID for user %ls\n", user.c_str());
  else
    NORV_LOG_ERROR(
        "CPlugInBase::GetUserSidDirectly: could not enumerate key under HKEY_USERS root with index %d\n",
        static_cast<int>(index));
  return sid;
}

win::HANDLE CPlugInBase::FindProcessByName(const wchar_t* name, win::DWORD session) {
  return FindProcess(name, session, [](const std::wstring&) { return true; });
}

std::wstring& CPlugInBase::GetProcessImageName(std::wstring& path, win::HANDLE process) {
  path.clear();
  std::vector<wchar_t> buffer(64, L'\0');
  win::SetLastError(0);
  win::K32GetModuleFileNameExW(process, nullptr, buffer.data(), static_cast<win::DWORD>(buffer.size()));
  while (win::GetLastError() == win::ERROR_INSUFFICIENT_BUFFER) {
    buffer.assign(buffer.size() + 64, L'\0');
    win::SetLastError(0);
    win::K32GetModuleFileNameExW(process, nullptr, buffer.data(), static_cast<win::DWORD>(buffer.size()));
  }
  const win::DWORD error = win::GetLastError();
  if (error == 0 ||
      ((error == win::ERROR_ACCESS_DENIED || error == win::ERROR_INVALID_HANDLE) && process != nullptr))
    path = buffer.data();
  return path;
}
