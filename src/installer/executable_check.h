#pragma once
// The signature check of an executable that the installer is about to start, done so that the
// checked file is the started file: the executable is opened once, its signature is verified
// through that descriptor, and the caller starts that descriptor
// (norv::platform::Process::setExecutableDescriptor). A file renamed over the path between the
// check and the start is never run.
//
// installer::validate_executable is open_checked_executable without keeping the file. Any
// thread.

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace norv::installer {

// An executable whose signature passed the check, held open. Move-only; closes on destruction.
class checked_executable {
 public:
  checked_executable(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  checked_executable(checked_executable&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  checked_executable& operator=(checked_executable&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(path_, other.path_);
    return *this;
  }
  checked_executable(const checked_executable&) = delete;
  checked_executable& operator=(const checked_executable&) = delete;
  ~checked_executable();

  // The readable descriptor of the checked file.
  int descriptor() const { return fd_; }
  // The native path it was opened at.
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Opens `executable` (UTF-8 path text, native or Windows form) and checks its signature as
// validate_executable describes, logging the same lines. Nothing when the text is empty, the
// file cannot be opened or the signature is refused.
std::optional<checked_executable> open_checked_executable(const std::string& executable, bool internal);

namespace testing_hooks {
// Called with the native path right after a check passed and before the caller can start the
// file; tests replace the file there. An empty function removes the hook. Not for production.
void set_after_executable_check(std::function<void(const std::string& path)> hook);
}  // namespace testing_hooks

}  // namespace norv::installer
