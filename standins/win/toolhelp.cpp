/*
 * Lists processes from /proc as a snapshot that is taken once and then walked entry by entry.
 * CreateToolhelp32Snapshot() reads the list, sorted by pid, into an object behind a handle;
 * Process32FirstW() and Process32NextW() both go through fill(), which moves the cursor kept in
 * that object. Processes that start or end later therefore do not show, and two walks over one
 * handle share a position.
 */
#include "win/toolhelp.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "standins/utf.h"
#include "win/last_error.h"

namespace win {
namespace {

// Linux adds this to the exe link once the running file is removed: "/opt/a.exe (deleted)" has to
// give "a.exe".
constexpr std::string_view kDeletedMark = " (deleted)";

struct process_record {
  DWORD pid;
  std::wstring name;
};

class snapshot : public standins::handles::object {
 public:
  std::vector<process_record> processes;
  std::size_t next = 0;
};

// The file name at the end of a path text.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The executable's file name of one process, or "" (a kernel thread, or gone).
std::string executable_name(int proc, const char* pid) {
  char link[64];
  std::snprintf(link, sizeof link, "%s/exe", pid);
  char target[4096];
  const ssize_t length = ::readlinkat(proc, link, target, sizeof target);
  // readlinkat() adds no terminator and cuts without an error, so a result that fills the whole
  // buffer counts as cut and the command line is tried instead.
  if (length > 0 && length < static_cast<ssize_t>(sizeof target)) {
    std::string_view path(target, static_cast<std::size_t>(length));
    if (path.size() > kDeletedMark.size() && path.substr(path.size() - kDeletedMark.size()) == kDeletedMark)
      path.remove_suffix(kDeletedMark.size());
    return std::string(file_name_of(path));
  }
  // Another user's process: its argv[0] names it. A kernel thread has no command line.
  std::snprintf(link, sizeof link, "%s/cmdline", pid);
  const int fd = ::openat(proc, link, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char command[4096];
  const ssize_t got = ::read(fd, command, sizeof command - 1);
  ::close(fd);
  if (got <= 0) return {};
  // Null bytes separate the arguments, so reading `command` as a C string stops after argv[0];
  // this one ends a text that has none.
  command[got] = '\0';
  return std::string(file_name_of(command));
}

std::vector<process_record> list_processes() {
  std::vector<process_record> out;
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return out;
  // fdopendir() takes over the descriptor it gets, so it gets a duplicate and `proc` stays usable
  // for the lookups below.
  DIR* folder = ::fdopendir(::dup(proc));
  if (folder == nullptr) {
    ::close(proc);
    return out;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const char* name = entry->d_name;
    // Only pid folders pass: "1234" does, "self" and "0" do not.
    if (name[0] < '1' || name[0] > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    const std::string exe = executable_name(proc, name);
    if (exe.empty()) continue;
    auto wide = standins::utf::to_wide(exe);
    if (!wide || wide->empty()) continue;
    // With its terminator the name then fits the 260 characters of szExeFile, which fill() relies
    // on when it copies.
    if (wide->size() > 259) wide->resize(259);
    out.push_back({static_cast<DWORD>(std::strtoul(name, nullptr, 10)), std::move(*wide)});
  }
  ::closedir(folder);
  ::close(proc);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

// The caller sets dwSize beforehand; it is kept across the clearing, so one entry can serve a
// whole walk. An empty list ends at the first call with ERROR_NO_MORE_FILES.
BOOL fill(HANDLE handle, PROCESSENTRY32W* entry, bool first) {
  auto* shot = standins::handles::find_as<snapshot>(handle);
  if (shot == nullptr) return FALSE;
  if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (first) shot->next = 0;
  if (shot->next >= shot->processes.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const auto& record = shot->processes[shot->next++];
  const DWORD size = entry->dwSize;
  std::memset(entry, 0, sizeof *entry);
  entry->dwSize = size;
  entry->th32ProcessID = record.pid;
  entry->cntThreads = 1;
  std::wmemcpy(entry->szExeFile, record.name.c_str(), record.name.size() + 1);
  return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*process_id*/) {
  if ((flags & TH32CS_SNAPPROCESS) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  try {
    auto shot = std::make_shared<snapshot>();
    shot->processes = list_processes();
    return standins::handles::insert(std::move(shot));
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) { return fill(snapshot, entry, true); }
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) { return fill(snapshot, entry, false); }

}  // namespace win
