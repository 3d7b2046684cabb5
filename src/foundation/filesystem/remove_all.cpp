// Recursive removal by handle.
//
// Every element is opened relative to its already open parent with O_NOFOLLOW and deleted with
// unlinkat on that parent, so a symbolic link is removed as a link and never followed, and a
// folder renamed or replaced by a link during the walk cannot redirect the removal elsewhere.
// Objects that vanish between the listing and their opening are skipped. The first other failure
// ends the removal with the path concerned; what was removed before stays removed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/filesystem/folder_relative.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/unique_fd.h"
#include "standins/faults.h"
#include "standins/windows_error.h"
#include "win/last_error.h"

namespace norv::filesystem {
namespace {

constexpr const char* kRemoveAllMessage = "norv::filesystem::remove_all";

struct removal_failure {
  path where;
  std::error_code code;
};

bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

std::error_code windows_error(int err) {
  return standins::make_windows_error(standins::windows_error_from_errno(err));
}

// Deletes `name` in the open folder `parent`. When the folder itself is write-protected, its
// owner-write bit is added for the retry and restored when the retry fails too.
int unlink_in(int parent, const char* name, bool is_folder) {
  const int flags = is_folder ? AT_REMOVEDIR : 0;
  if (::unlinkat(parent, name, flags) == 0) return 0;
  const int first = errno;
  struct stat folder {};
  if ((first != EACCES && first != EPERM) || ::fstat(parent, &folder) != 0 || (folder.st_mode & S_IWUSR))
    return first;
  if (::fchmod(parent, (folder.st_mode & 07777) | S_IWUSR) != 0) return first;
  if (::unlinkat(parent, name, flags) == 0) return 0;
  const int second = errno;
  ::fchmod(parent, folder.st_mode & 07777);
  return second;
}

// What an entry is, as far as deleting it goes.
enum class kind { folder, other, vanished };

// The kind of `name` in `parent`; `listed` is the listing's type hint (DT_UNKNOWN when none).
kind kind_of(int parent, const char* name, unsigned char listed, const path& where) {
  if (listed != DT_UNKNOWN) return listed == DT_DIR ? kind::folder : kind::other;
  struct stat object {};
  if (::fstatat(parent, name, &object, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISDIR(object.st_mode) ? kind::folder : kind::other;
  if (vanished(errno)) return kind::vanished;
  throw removal_failure{where, windows_error(errno)};
}

std::uint64_t remove_tree(int parent, const char* name, unsigned char listed, const path& where);

// Removes everything inside the folder open at `fd`, which this call takes over and closes.
std::uint64_t remove_listed(int fd, const path& where) {
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    throw removal_failure{where, windows_error(err)};
  }
  std::uint64_t count = 0;
  try {
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) throw removal_failure{where, windows_error(errno)};
        break;
      }
      const std::string_view child(entry->d_name);
      if (child == "." || child == "..") continue;
      count += remove_tree(fd, entry->d_name, entry->d_type, where / path(std::filesystem::path(child)));
    }
  } catch (...) {
    ::closedir(listing);
    throw;
  }
  ::closedir(listing);
  return count;
}

// Removes everything inside the folder `name` of `parent`, listing it through a descriptor opened
// without following links; returns the count, or nothing when the folder is no longer there.
std::optional<std::uint64_t> remove_children(int parent, const char* name, const path& where) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (vanished(errno) || errno == ELOOP) return std::nullopt;  // gone, or replaced by a link
    throw removal_failure{where, windows_error(errno)};
  }
  return remove_listed(fd, where);
}

// Removes `name` of the open folder `parent` and, when it is a real folder, all it holds.
std::uint64_t remove_tree(int parent, const char* name, unsigned char listed, const path& where) {
  const kind what = kind_of(parent, name, listed, where);
  if (what == kind::vanished) return 0;
  std::uint64_t count = 0;
  if (what == kind::folder) {
    const auto children = remove_children(parent, name, where);
    // The folder went away or became a link since it was listed: look at it again.
    if (!children) return remove_tree(parent, name, DT_UNKNOWN, where);
    count = *children;
  }
  // An object another process holds open without sharing its deletion (standins/faults.h).
  if (const auto fault = standins::faults::hit(standins::faults::file_delete, where.native().native()))
    throw removal_failure{where, standins::make_windows_error(fault->error_or(win::ERROR_SHARING_VIOLATION))};
  const int err = unlink_in(parent, name, what == kind::folder);
  // A file that became a folder since it was listed is looked at again.
  if (err == EISDIR) return remove_tree(parent, name, DT_UNKNOWN, where);
  if (err == ENOENT) return count;
  if (err != 0) throw removal_failure{where, windows_error(err)};
  return count + 1;
}

constexpr std::uint64_t kFailed = std::numeric_limits<std::uint64_t>::max();

// Runs `removal` (which throws removal_failure or bad_alloc) and gives its count, or all ones with
// `ec` and `where` set to the failure (`where` is `shown` when memory ran out).
template <typename Removal>
std::uint64_t reported(const Removal& removal, const path& shown, std::error_code& ec, path& where) noexcept {
  try {
    return removal();
  } catch (const removal_failure& failure) {
    ec = failure.code;
    where = failure.where;
  } catch (const std::bad_alloc&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    where = shown;
  }
  return kFailed;
}

// Both forms: the count, or all ones with `ec` and `where` set to the failure.
std::uint64_t remove_all_reporting(const path& p, std::error_code& ec, path& where) noexcept {
  ec.clear();
  if (p.empty()) return 0;
  // The top element is named by its last component in its parent folder; a trailing separator
  // names the folder before it.
  // Dot elements are resolved lexically, as the system's path rules do, so "a/b/.." names "a".
  // What is left as "." or ".." (the working folder or above it) is refused before anything is
  // deleted.
  std::filesystem::path target = p.native().lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  if (target.filename() == "." || target.filename() == "..") {
    ec = standins::make_windows_error(win::ERROR_INVALID_PARAMETER);
    where = p;
    return kFailed;
  }
  const std::filesystem::path parent =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  return reported(
      [&]() -> std::uint64_t {
        unique_fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent_fd.get() < 0) {
          if (vanished(errno)) return 0;
          throw removal_failure{p, windows_error(errno)};
        }
        return remove_tree(parent_fd.get(), target.filename().c_str(), DT_UNKNOWN, p);
      },
      p, ec, where);
}

}  // namespace

std::uint64_t remove_all_at(int folder, const std::string& name, const path& shown, std::error_code& ec) noexcept {
  ec.clear();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    ec = standins::make_windows_error(win::ERROR_INVALID_PARAMETER);
    return kFailed;
  }
  path where;
  return reported([&] { return remove_tree(folder, name.c_str(), DT_UNKNOWN, shown); }, shown, ec, where);
}

std::uint64_t remove_contents_at(int folder, const path& shown, std::error_code& ec) noexcept {
  ec.clear();
  path where;
  return reported(
      [&] {
        // A listing of its own: the caller's descriptor keeps its position and stays open.
        const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw removal_failure{shown, windows_error(errno)};
        return remove_listed(fd, shown);
      },
      shown, ec, where);
}

std::uint64_t remove_all(const path& p, std::error_code& ec) noexcept {
  path where;
  return remove_all_reporting(p, ec, where);
}

std::uint64_t remove_all(const path& p) {
  std::error_code ec;
  path where;
  const std::uint64_t count = remove_all_reporting(p, ec, where);
  if (ec) throw filesystem_error(kRemoveAllMessage, where, ec);
  return count;
}

}  // namespace norv::filesystem
