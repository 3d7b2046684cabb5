/*
 * Writes a plain text report about the calling process to an open file handle. MiniDumpWriteDump
 * checks its arguments, turns the handle into a descriptor, has dump_text build the whole report
 * in memory and then writes it out. The report draws on /proc/self and ends with the stack of the
 * thread that asked for it.
 */
#include "win/dumps.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "standins/windows_error.h"
#include "win/files.h"
#include "win/last_error.h"

namespace win {
namespace {

// An absent or unreadable file gives an empty string, so the report has a gap there and the dump
// goes on. Copying to the end of the stream matters because /proc files report a size of zero.
std::string whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string dump_text(DWORD dump_type) {
  std::ostringstream out;
  std::error_code ignored;
  out << "NORVDMP1\n"
      << "pid: " << getpid() << "\n"
      << "executable: " << std::filesystem::read_symlink("/proc/self/exe", ignored).string() << "\n"
      << "time: " << utc_now() << "\n"
      << "type: 0x" << std::hex << dump_type << std::dec << "\n"
      << "\n[status]\n"
      << whole_file("/proc/self/status") << "\n[maps]\n"
      << whole_file("/proc/self/maps") << "\n[threads]\n";
  // A thread may end between the listing and the read; its id is then written with an empty name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::string name = whole_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out << task.path().filename().string() << " " << name << "\n";
  }
  out << "\n[backtrace]\n";
  void* frames[64];
  const int count = backtrace(frames, 64);
  // The result is one malloc'ed block holding pointers and text, so a single free releases it. It
  // is null when memory runs out, and each frame then prints as "?".
  char** symbols = backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) out << (symbols ? symbols[i] : "?") << "\n";
  std::free(symbols);
  return out.str();
}

}  // namespace

BOOL MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE dump_type,
                       const void* exception_param, const void* user_stream_param, const void* callback_param) {
  if (process != GetCurrentProcess() || process_id != static_cast<DWORD>(getpid()) || exception_param ||
      user_stream_param || callback_param) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int fd = standins::files::descriptor_of(file);
  if (fd < 0) return FALSE;
  const std::string text = dump_text(dump_type);
  // One write may take only part of the text, so the loop goes on from the bytes already written.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      standins::set_last_error_from_errno(errno);
      return FALSE;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return TRUE;
}

}  // namespace win
