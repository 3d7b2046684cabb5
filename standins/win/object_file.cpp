#include "object_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "standins/clock.h"
#include "standins/identity.h"
#include "standins/layout_files.h"
#include "standins/system_root.h"
#include "win/last_error.h"

namespace standins::objects {
namespace {

constexpr off_t kRecordOffset = 16;
// Room for an event's creator of several hundred bytes (a long account name in any script).
constexpr std::size_t kRecordSize = 1008;
constexpr std::size_t kLongestFileName = 200;
// Owner only: every handle opens its file for writing (waits take write locks), and a file that
// another Unix account could open would let it hold a lock that blocks this root's processes.
constexpr mode_t kObjectMode = 0600;
constexpr mode_t kFolderMode = 0700;
// Create-or-open holds the namespace lock for a moment; a holder that keeps it this long is stuck
// or hostile, and the create fails instead of hanging.
constexpr auto kNamespaceLockWait = std::chrono::seconds(5);

struct flock one_byte(short type, int byte) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return range;
}

// The namespace folder and the name within it.
std::pair<std::string, std::string_view> split_namespace(std::string_view name) {
  constexpr std::string_view global = "Global\\";
  constexpr std::string_view local = "Local\\";
  if (name.substr(0, global.size()) == global) return {"global", name.substr(global.size())};
  if (name.substr(0, local.size()) == local) name.remove_prefix(local.size());
  return {"session-" + std::to_string(process_session_id()), name};
}

// Percent-escapes every byte but letters, digits, '.', '_' and '-'; a long result is cut and
// marked with a hash of the whole name, so distinct long names stay distinct.
std::string escaped(std::string_view name) {
  std::string out;
  for (const unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  // Never a hidden or empty file name. Built anew rather than with insert(0, ...), which g++ 12
  // at -O3 misreads as an overlapping copy (-Wrestrict).
  if (out.empty() || out[0] == '.') out = std::string(1, '%') + out;
  if (out.size() > kLongestFileName) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: stable across processes
    for (const unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    char mark[20];
    std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(hash));
    out.resize(kLongestFileName - 17);
    out += mark;
  }
  return out;
}

const char* extension(kind what) { return what == kind::mutex ? ".mutex" : ".event"; }

// Whether a handle other than `fd`'s holds the presence lock of the file open at `fd`.
bool held_elsewhere(int fd) {
  auto probe = one_byte(F_WRLCK, kPresenceByte);
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

// Whether the object file at `path` is alive (some handle holds its presence lock).
bool alive(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool result = held_elsewhere(fd);
  close(fd);
  return result;
}

win::DWORD windows_error_of(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return win::ERROR_PATH_NOT_FOUND;
    default:
      return win::ERROR_ACCESS_DENIED;
  }
}

// With `create`, makes `folder` (and a missing parent) with owner-only access, narrowing an own
// folder that an older root left open to others. Without, only checks that both are folders
// (errno ENOENT when one is missing) and changes nothing.
bool make_owner_only_folder(const std::filesystem::path& folder, bool create) {
  for (const auto& step : {folder.parent_path(), folder}) {
    if (create && mkdir(step.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (lstat(step.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    if (create && info.st_uid == geteuid() && (info.st_mode & 077) != 0) chmod(step.c_str(), kFolderMode);
  }
  return true;
}

// The exclusive lock on a namespace's ".lock" file, held while it lives. Taking it waits at most
// kNamespaceLockWait (on the stand-in clock, so tests run the wait on virtual time). Without
// `create` a missing lock file is not made: no object was ever made in that namespace.
class namespace_lock {
 public:
  namespace_lock(const std::filesystem::path& folder, bool create)
      : fd_(open((folder / ".lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0),
                 kObjectMode)) {
    if (fd_ < 0) {
      absent_ = errno == ENOENT;
      error_ = windows_error_of(errno);
      return;
    }
    const auto deadline = clock::steady::now() + kNamespaceLockWait;
    auto pause = std::chrono::milliseconds(1);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      const bool busy = error == EWOULDBLOCK || error == EINTR;
      if (!busy || clock::steady::now() >= deadline) {
        error_ = busy ? win::ERROR_TIMEOUT : windows_error_of(error);
        close(std::exchange(fd_, -1));
        return;
      }
      clock::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
  }
  ~namespace_lock() {
    if (fd_ >= 0) close(fd_);  // closing drops the flock
  }
  bool ok() const { return fd_ >= 0; }
  // Why the lock was not taken: ERROR_TIMEOUT when another holder kept it, else the open's error.
  win::DWORD error() const { return error_; }
  // Whether the lock file was missing (and not to be made).
  bool absent() const { return absent_; }

 private:
  int fd_;
  win::DWORD error_ = win::ERROR_SUCCESS;
  bool absent_ = false;
};

// Whether the calling thread may bring a new object into the Global namespace: only services of
// session 0 and elevated identities may; anyone may open one that lives. Windows asks this only
// of file mappings and symbolic links; here it holds for mutexes and events as well, so that a
// standard user of an interactive session cannot make a family's Global events before its
// installer does (process_control trusts the state of events only their owners could have set).
bool may_create_global() { return process_session_id() == 0 || effective_account().elevated(); }

}  // namespace

object_file::~object_file() { close(fd_); }

bool object_file::try_lock(int fd, int byte, bool exclusive) {
  auto range = one_byte(exclusive ? F_WRLCK : F_RDLCK, byte);
  return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

void object_file::lock_record() const {
  auto range = one_byte(F_WRLCK, kRecordByte);
  while (fcntl(fd_, F_OFD_SETLKW, &range) != 0 && errno == EINTR) {
  }
}

void object_file::unlock(int fd, int byte) {
  auto range = one_byte(F_UNLCK, byte);
  fcntl(fd, F_OFD_SETLK, &range);
}

std::string object_file::read_record() const {
  char buffer[kRecordSize] = {};
  const ssize_t got = pread(fd_, buffer, sizeof buffer, kRecordOffset);
  if (got <= 0) return {};
  std::string text(buffer, static_cast<std::size_t>(got));
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  return text;
}

void object_file::write_record(int fd, std::string_view text) {
  char buffer[kRecordSize] = {};
  text.copy(buffer, std::min(text.size(), kRecordSize - 1));
  [[maybe_unused]] const ssize_t written = pwrite(fd, buffer, sizeof buffer, kRecordOffset);
}

std::string relative_path(kind what, std::string_view name) {
  const auto [space, rest] = split_namespace(name);
  return space + "/" + escaped(rest) + extension(what);
}

std::optional<opened_object> create_or_open(kind what, std::string_view name, bool open_only,
                                            std::string_view initial_record) {
  const auto [space, rest] = split_namespace(name);
  // A caller that may not bring a Global object into being may still open one that lives. Like
  // an open, it makes nothing on the way: no folder, lock file or object file is left behind.
  const bool create_refused = !open_only && space == "global" && !may_create_global();
  const bool may_create = !open_only && !create_refused;
  const win::DWORD not_there = create_refused ? win::ERROR_ACCESS_DENIED : win::ERROR_FILE_NOT_FOUND;
  const auto folder = root::system_folder() / "objects" / space;
  if (may_create) {
    try {
      root::ensure_made();  // a missing root is made there alone, judged as it is made
    } catch (const std::exception&) {
      win::SetLastError(win::ERROR_ACCESS_DENIED);
      return std::nullopt;
    }
    try {
      layout::create_folders(root::system_folder());  // 0755 whatever the umask
    } catch (const std::exception&) {
      // What stands there is judged below.
    }
  }
  if (!make_owner_only_folder(folder, may_create)) {
    win::SetLastError(errno == ENOENT && !may_create ? not_there : windows_error_of(errno));
    return std::nullopt;
  }

  const namespace_lock guard(folder, may_create);
  if (!guard.ok()) {
    win::SetLastError(guard.absent() && !may_create ? not_there : guard.error());
    return std::nullopt;
  }
  const auto other = what == kind::mutex ? kind::event : kind::mutex;
  if (alive(folder / (escaped(rest) + extension(other)))) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return std::nullopt;
  }

  const auto path = folder / (escaped(rest) + extension(what));
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (may_create ? O_CREAT : 0);
  const int fd = open(path.c_str(), flags, kObjectMode);
  if (fd < 0) {
    win::SetLastError(errno == ENOENT && !may_create ? not_there : windows_error_of(errno));
    return std::nullopt;
  }
  opened_object result{std::make_unique<object_file>(fd), held_elsewhere(fd)};
  if (!may_create && !result.existed) {
    win::SetLastError(not_there);  // a file left by handles that are all closed
    return std::nullopt;
  }
  result.file->try_lock(kPresenceByte, false);
  if (!result.existed) {
    fchmod(fd, kObjectMode);
    [[maybe_unused]] const int truncated = ftruncate(fd, 0);
    result.file->write_record(initial_record);
  }
  return result;
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint32_t milliseconds) {
  if (milliseconds == 0xFFFFFFFF) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace standins::objects
