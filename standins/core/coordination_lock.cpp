#include "standins/coordination_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "standins/clock.h"
#include "standins/private_system_folder.h"
#include "standins/system_root.h"

namespace standins::coordination {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr auto kLongestPause = std::chrono::milliseconds(10);

std::error_code errno_code() { return {errno, std::generic_category()}; }

// The folder .system/locks of the root in force, opened once per root and kept open, as the judged
// root's own folder is: locks are taken on hot paths (each state file written).
class locks_folder {
 public:
  // The open folder, or null with `error` set. With `reopen` (the kept folder turned out to be
  // gone: a root removed and made again) it is opened anew.
  static std::shared_ptr<const unique_fd> get(std::error_code& error, bool reopen = false) {
    static locks_folder kept;
    return kept.open(error, reopen);
  }

 private:
  std::shared_ptr<const unique_fd> open(std::error_code& error, bool reopen) {
    std::string root;
    try {
      root = root::path().string();
    } catch (const std::exception&) {  // no usable root
      error = std::make_error_code(std::errc::permission_denied);
      return nullptr;
    }
    const std::lock_guard guard(mutex_);
    if (folder_ && !reopen && root_ == root) return folder_;
    folder_.reset();
    unique_fd opened = root::open_private_system_folder("locks", error);
    if (!opened.valid()) return nullptr;
    folder_ = std::make_shared<const unique_fd>(std::move(opened));
    root_ = std::move(root);
    return folder_;
  }

  std::mutex mutex_;
  std::string root_;
  std::shared_ptr<const unique_fd> folder_;
};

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
  std::shared_ptr<const unique_fd> folder = locks_folder::get(error_);
  bool reopened = false;
  auto pause = std::chrono::milliseconds(1);
  while (folder) {
    const auto open_file = [&] {
      return unique_fd(
          ::openat(folder->get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    };
    unique_fd file = open_file();
    if (!file.valid() && errno == ENOENT && !reopened) {  // the kept folder is gone: opened anew, once
      reopened = true;
      folder = locks_folder::get(error_, true);
      if (!folder) return;
      file = open_file();
    }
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
    // A holder may have retired the file between our open and our lock: then the lock of this
    // name is another file's, taken anew.
    if (still_named(folder->get(), name, file.get())) {
      file_ = std::move(file);
      name_ = std::move(name);
      folder_ = std::move(folder);
      error_.clear();
      return;
    }
  }
}

void lock::release() noexcept {
  file_.close();
  folder_.reset();
}

void lock::retire() noexcept {
  if (!file_.valid()) return;
  // Alone with the file (no other holder, none waiting has it): it goes with this holder. One that
  // opened it meanwhile finds it gone once it has it, and takes the name's new file.
  if (::flock(file_.get(), LOCK_EX | LOCK_NB) == 0 && still_named(folder_->get(), name_, file_.get()))
    ::unlinkat(folder_->get(), name_.c_str(), 0);
  release();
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
