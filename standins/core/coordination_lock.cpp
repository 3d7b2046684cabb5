#include "standins/coordination_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include "standins/clock.h"
#include "standins/layout_files.h"
#include "standins/system_root.h"

namespace standins::coordination {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr auto kLongestPause = std::chrono::milliseconds(10);

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Makes the folder .system/locks, with the folders above it that are missing.
void make_locks_folder(std::error_code& error) {
  unique_fd system;
  try {
    root::ensure_made();
    layout::create_folders(root::system_folder());
    system =
        unique_fd(::open(root::system_folder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  } catch (const std::filesystem::filesystem_error& failure) {
    error = failure.code();
    return;
  } catch (const std::exception&) {
    error = std::make_error_code(std::errc::permission_denied);
    return;
  }
  // Made here rather than by layout::create_folders, whose fault point would take the fault
  // file's lock, and so this folder, again.
  if (!system.valid() || (::mkdirat(system.get(), "locks", kFolderMode) != 0 && errno != EEXIST))
    error = errno_code();
}

// The folder .system/locks of the root in force, made when missing, opened for one lock. It must
// be a real folder of this account that no other account can open: one an older run left readable
// to others is narrowed, one others could write in is refused (they could have put a lock file of
// theirs there). No descriptor of it is kept between locks: a program's descriptors are its own
// business, and it starts other programs.
unique_fd open_locks_folder(std::error_code& error) {
  std::filesystem::path folder;
  try {
    folder = root::system_folder() / "locks";
  } catch (const std::exception&) {  // no usable root
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return unique_fd();
  }
  unique_fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid() && errno == ENOENT) {
    make_locks_folder(error);
    if (error) return unique_fd();
    opened = unique_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat info {};
  if (!opened.valid() || ::fstat(opened.get(), &info) != 0) {
    error = errno_code();
    return unique_fd();
  }
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = std::make_error_code(std::errc::permission_denied);
    return unique_fd();
  }
  if ((info.st_mode & 0777) != kFolderMode && ::fchmod(opened.get(), kFolderMode) != 0) {
    error = errno_code();
    return unique_fd();
  }
  return opened;
}

// The lock file's name for an object.
std::string object_name(const struct stat& object) {
  return "object-" + std::to_string(static_cast<unsigned long long>(object.st_dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(object.st_ino));
}

// A name that stays one file name of the folder.
bool plain_name(std::string_view name) {
  return !name.empty() && name.front() != '.' &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Whether the name `name` of `folder` still names the file open at `fd`.
bool still_named(int folder, const std::string& name, int fd) {
  struct stat at_name {};
  struct stat opened {};
  return ::fstatat(folder, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
         at_name.st_dev == opened.st_dev && at_name.st_ino == opened.st_ino;
}

}  // namespace

lock::lock(const struct stat& object, mode how, std::chrono::milliseconds wait) {
  take(object_name(object), how, wait);
}

lock::lock(std::string_view name, mode how, std::chrono::milliseconds wait) {
  if (!plain_name(name)) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  take(std::string(name), how, wait);
}

lock& lock::operator=(lock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    name_ = std::move(other.name_);
    folder_ = std::move(other.folder_);
    error_ = other.error_;
  }
  return *this;
}

void lock::take(std::string name, mode how, std::chrono::milliseconds wait) {
  const int operation = (how == mode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto deadline = clock::steady::now() + wait;
  unique_fd folder = open_locks_folder(error_);
  auto pause = std::chrono::milliseconds(1);
  while (folder.valid()) {
    unique_fd file(
        ::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
      error_ = errno_code();
      return;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      error_ = std::make_error_code(std::errc::permission_denied);
      return;
    }
    while (::flock(file.get(), operation) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        error_ = errno_code();
        return;
      }
      if (clock::steady::now() >= deadline) {
        error_ = std::make_error_code(std::errc::resource_unavailable_try_again);
        return;
      }
      clock::sleep_for(pause);
      pause = std::min(pause * 2, kLongestPause);
    }
    // Its last holder may have removed the file between our open and our lock: then the lock of
    // this name is another file's, taken anew.
    if (still_named(folder.get(), name, file.get())) {
      file_ = std::move(file);
      name_ = std::move(name);
      folder_ = std::move(folder);
      error_.clear();
      return;
    }
  }
}

void lock::release() noexcept {
  if (!file_.valid()) return;
  // Alone with the file (no other holder, none waiting has it): it goes with this holder. One that
  // opened it meanwhile finds it gone once it has it, and takes the name's new file.
  if (::flock(file_.get(), LOCK_EX | LOCK_NB) == 0 && still_named(folder_.get(), name_, file_.get()))
    ::unlinkat(folder_.get(), name_.c_str(), 0);
  file_.close();
  folder_.close();
}

lock lock_object(int fd, mode how, std::chrono::milliseconds wait) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    lock failed;
    failed.error_ = errno_code();
    return failed;
  }
  return lock(info, how, wait);
}

}  // namespace standins::coordination
