/*
 * Collects facts about the running process for the log's header, file names and settings key. The
 * path and user name are computed on first use in function-local statics, whose initialisation is
 * thread-safe, and failures leave them empty. The short name is cut from a given path, and the
 * start time is worked out from /proc at each call.
 */
#include "logging/xlog/process_info.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "standins/utf.h"
#include "win/modules.h"
#include "win/user_tokens.h"

namespace xlog {

const std::string& executable_path() {
  static const auto* const path = new std::string([] {
    wchar_t buffer[300];
    const win::DWORD length = win::GetModuleFileNameW(nullptr, buffer, 300);
    auto utf8 = standins::utf::to_utf8(std::wstring_view(buffer, length));
    std::string text = utf8.value_or("");
    // 300 wide characters can need more than 300 bytes in UTF-8.
    if (text.size() > 300) text.resize(300);
    return text;
  }());  // never destroyed: xlog may log during process exit
  return *path;
}

// "/opt/My-Tool_2.1.exe" gives "MyTool2": the scan ends at the first dot, and the dash and
// underscore are left out.
std::string process_short_name(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string name;
  for (char c : file) {
    if (c == '.' || name.size() == 19) break;
    // isalnum is undefined for negative values, hence the cast; the second test keeps out letters
    // that a locale may add above ASCII.
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) name += c;
  }
  return name;
}

const std::string& user_name() {
  static const auto* const name = new std::string([] {
    wchar_t buffer[257];
    win::DWORD size = 257;
    if (!win::GetUserNameW(buffer, &size)) return std::string();
    return standins::utf::to_utf8(std::wstring(buffer)).value_or("");
  }());  // never destroyed: xlog may log during process exit
  return *name;
}

std::string hide_user_name(std::string text) {
  const std::string& name = user_name();
  // An empty name would match at every position.
  if (name.empty()) return text;
  // Resumes after the six characters of "<user>"; otherwise an account called "user" would be
  // found in its own replacement without end.
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 6))
    text.replace(at, name.size(), "<user>");
  return text;
}

std::optional<std::int64_t> process_start_time() {
  // Field 22 of /proc/self/stat is the start in clock ticks after boot; "btime" of /proc/stat is
  // the boot time. The command name (field 2) may hold blanks, so fields count after its ")".
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The last ")" is taken because the command name may contain one itself.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips ") ", so the first field read is number 3.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) {
      start_ticks = std::stoull(field);
      break;
    }
  }
  std::ifstream system_stat("/proc/stat");
  long long boot = -1;
  for (std::string key; system_stat >> key;) {
    if (key == "btime") {
      system_stat >> boot;
      break;
    }
    // Drops the rest of the line, so that only the first word of a line is compared with "btime".
    std::getline(system_stat, key);
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (boot < 0 || start_ticks == 0 || ticks_per_second <= 0) return std::nullopt;
  // Whole seconds only: 250 ticks at 100 per second add 2 to the boot time.
  return boot + static_cast<std::int64_t>(start_ticks / static_cast<unsigned long long>(ticks_per_second));
}

}  // namespace xlog
