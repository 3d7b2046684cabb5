/*
 * Opens an executable once and judges everything through that descriptor: first that it is a
 * regular file, then its signature, for the program's own signer or for a trusted one. A file that
 * passes is handed to the caller still open, and each refusal is logged and gives nothing. A test
 * hook runs between the passed check and the return.
 */
#include "installer/executable_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "installer/installer.h"
#include "logging/log.h"
#include "platform/signatures/api_utils.h"
#include "standins/path_text.h"

namespace norv::installer {
namespace {

std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_after_check;

void run_after_check_hook(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    // Copied under the lock and called after its release, so a hook may itself set or remove the
    // hook without a deadlock.
    hook = g_after_check;
  }
  if (hook) hook(path);
}

void log_refused(const std::string& executable, bool internal) {
  if (internal)
    NORV_LOG_ERROR(
        "[Launchable validation] Command has an executable '%s' with invalid or not internal certificate!\n",
        executable.c_str());
  else
    NORV_LOG_ERROR("[Launchable validation] Command has an executable '%s' with untrusted certificate!\n",
                   executable.c_str());
}

}  // namespace

checked_executable::~checked_executable() {
  // A moved-from object holds -1, so each descriptor is closed once.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<checked_executable> open_checked_executable(const std::string& executable, bool internal) {
  if (executable.empty()) {
    NORV_LOG_ERROR("[Launchable validation] There's no command or executable. Launchable is invalid!\n");
    return std::nullopt;
  }
  const std::string path = standins::path::from_windows(std::string_view(executable)).string();
  // Non-blocking, so that a FIFO at the path cannot hold the open; only a regular file is a
  // program here.
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    log_refused(executable, internal);
    return std::nullopt;
  }
  // Takes ownership before the checks, so every early return below closes the descriptor.
  checked_executable file(fd, path);
  struct stat status {};
  // A folder can be opened for reading as well, so a successful open does not prove a program.
  // Asking the descriptor and not the path keeps the answer about the opened file.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    log_refused(executable, internal);
    return std::nullopt;
  }
  const bool passed =
      internal ? norv::api::IsInternalClient(fd, path) : norv::api::VerifyFileSignature(fd, path);
  if (!passed) {
    log_refused(executable, internal);
    return std::nullopt;
  }
  run_after_check_hook(path);
  return file;
}

bool installer::validate_executable(const std::string& executable, bool internal) {
  return open_checked_executable(executable, internal).has_value();
}

namespace testing_hooks {

void set_after_executable_check(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_after_check = std::move(hook);
}

}  // namespace testing_hooks

}  // namespace norv::installer
