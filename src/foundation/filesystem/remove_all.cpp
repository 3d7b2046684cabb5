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
#include <string_view>
#include <utility>

#include "foundation/filesystem/operations.h"
#include "standins/windows_error.h"

namespace norv::filesystem {
namespace {

constexpr const char* kRemoveAllMessage = "norv::filesystem::remove_all";

// A descriptor closed when it leaves scope.
class descriptor {
 public:
  explicit descriptor(int fd) noexcept : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

std::uint64_t remove_tree(int parent, const char* name, const path& where);

// Removes everything inside the open folder `folder`; returns the count.
std::uint64_t remove_children(int folder, const path& where) {
  descriptor listing_fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing_fd.get() < 0) throw removal_failure{where, windows_error(errno)};
  DIR* listing = ::fdopendir(listing_fd.get());
  if (listing == nullptr) throw removal_failure{where, windows_error(errno)};
  listing_fd.release();
  std::uint64_t count = 0;
  try {
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) throw removal_failure{where, windows_error(errno)};
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      count += remove_tree(folder, entry->d_name, where / path(std::filesystem::path(name)));
    }
  } catch (...) {
    ::closedir(listing);
    throw;
  }
  ::closedir(listing);
  return count;
}

// Removes `name` of the open folder `parent` and, when it is a real folder, all it holds.
std::uint64_t remove_tree(int parent, const char* name, const path& where) {
  struct stat object {};
  if (::fstatat(parent, name, &object, AT_SYMLINK_NOFOLLOW) != 0) {
    if (vanished(errno)) return 0;
    throw removal_failure{where, windows_error(errno)};
  }
  std::uint64_t count = 0;
  const bool is_folder = S_ISDIR(object.st_mode);
  if (is_folder) {
    descriptor folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
      if (vanished(errno)) return 0;
      // ELOOP: the folder was replaced by a link since fstatat; delete the link itself.
      if (errno != ELOOP) throw removal_failure{where, windows_error(errno)};
      return remove_tree(parent, name, where);
    }
    count = remove_children(folder.get(), where);
  }
  if (const int err = unlink_in(parent, name, is_folder); err != 0) {
    if (err == ENOENT) return count;
    throw removal_failure{where, windows_error(err)};
  }
  return count + 1;
}

// Both forms: the count, or all ones with `ec` and `where` set to the failure.
std::uint64_t remove_all_reporting(const path& p, std::error_code& ec, path& where) noexcept {
  ec.clear();
  if (p.empty()) return 0;
  // The top element is named by its last component in its parent folder; a trailing separator
  // names the folder before it.
  std::filesystem::path target = p.native();
  if (!target.has_filename()) target = target.parent_path();
  const std::filesystem::path parent =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  try {
    descriptor parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.get() < 0) {
      if (vanished(errno)) return 0;
      throw removal_failure{p, windows_error(errno)};
    }
    return remove_tree(parent_fd.get(), target.filename().c_str(), p);
  } catch (const removal_failure& failure) {
    ec = failure.code;
    where = failure.where;
  } catch (const std::bad_alloc&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    where = p;
  }
  return std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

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
