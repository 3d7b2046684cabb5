/*
 * Wraps single calls of the win layer so that callers get plain values and UTF-8 text instead of
 * out-parameters and buffers to free. The functions do not depend on each other, apart from the
 * timestamp overload that forwards the current time.
 */
#include "platform/platform_utils.h"

#include <cerrno>
#include <ctime>

#include "foundation/filesystem/path.h"
#include "logging/log.h"
#include "platform/text_conversion.h"
#include "win/crt_files.h"
#include "win/sessions.h"
#include "win/system_info.h"
#include "win/user_tokens.h"

namespace norv::util::platform {

std::uint32_t current_process_id() { return win::GetCurrentProcessId(); }

std::uint32_t processor_count() {
  win::SYSTEM_INFO info{};
  win::GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

int change_mode(const std::string& path, int mode) {
  return win::_wchmod(norv::filesystem::path(path).wstring().c_str(), mode) == 0 ? 0 : errno;
}

std::string utc_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  // floor rounds towards the past, so 03:04:05.999 gives 05 and a time before 1970 is not moved up
  // to the next second.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm broken_down{};
  char buffer[80] = {};
  // gmtime_r fills the local structure, so concurrent callers share no buffer; it returns null
  // when the year does not fit, which gives empty text.
  if (gmtime_r(&seconds, &broken_down) == nullptr) return {};
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%S", &broken_down);
  return std::string(buffer, length);
}

std::string get_known_folder_path(const win::KNOWNFOLDERID& folder_id, win::HANDLE token) {
  wchar_t* folder = nullptr;
  const win::HRESULT hr = win::SHGetKnownFolderPath(folder_id, 0, token, &folder);
  if (hr != win::S_OK) {
    NORV_LOG_WARN("SHGetKnownFolderPath failed (hr=0x%x)\n", static_cast<unsigned>(hr));
    return {};
  }
  // The path copies the text first, because the buffer is released on the next line.
  const norv::filesystem::path path(folder);
  win::CoTaskMemFree(folder);
  return path.string();
}

std::string username() {
  std::string result;
  const win::DWORD session = win::WTSGetActiveConsoleSessionId();
  // This value means that no session is attached to the console, so there is nothing to query.
  if (session == 0xFFFFFFFF) {
    NORV_LOG_ERROR("WTSGetActiveConsoleSessionId() says no current console!\n");
  } else {
    wchar_t* name = nullptr;
    win::DWORD bytes = 0;
    if (win::WTSQuerySessionInformationW(win::WTS_CURRENT_SERVER_HANDLE, session, win::WTSUserName, &name,
                                         &bytes)) {
      result = wide_to_utf8(name);
      win::WTSFreeMemory(name);
    } else {
      NORV_LOG_ERROR("WTSQuerySessionInformation failed: error=%d\n", static_cast<int>(win::GetLastError()));
    }
  }
  // A session nobody is logged on to can yield an empty name without an error; that case and both
  // failures above go on to the thread's own account.
  if (!result.empty()) return result;
  wchar_t own[257] = {};
  win::DWORD size = 257;
  if (win::GetUserNameW(own, &size)) return wide_to_utf8(own);
  return result;
}

}  // namespace norv::util::platform
