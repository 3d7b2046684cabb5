/*
 * Wraps write, fsync and syncfs so that interruptions and short writes are handled here and
 * failures come back through errno or as generic error codes. The path form of sync_to_disk opens
 * a descriptor of its own and hands it to the descriptor form, so both pass the same fault point.
 */
#include "foundation/filesystem/durable_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/filesystem/unique_fd.h"
#include "standins/faults.h"

namespace norv::filesystem {

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    if (written == 0) {
      errno = ENOSPC;  // a write that takes nothing makes no progress: the volume is full
      return false;
    }
    // A short write took only a prefix: if 4 of 10 bytes went out, the next call offers the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::error_code sync_to_disk(int fd, const path& name) noexcept {
  if (const auto fault = standins::faults::hit(standins::faults::fs_sync, name.native().native()))
    return {static_cast<int>(fault->error_or(EIO)), std::generic_category()};
  // Only an interruption by a signal repeats the flush; any other errno is returned at once.
  while (::fsync(fd) != 0)
    if (errno != EINTR) return {errno, std::generic_category()};
  return {};
}

std::error_code sync_to_disk(const path& target) noexcept {
  // Read-only is enough: fsync flushes the file (or folder) behind any descriptor of it.
  const unique_fd fd(::open(target.native().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {errno, std::generic_category()};
  return sync_to_disk(fd.get(), target);
}

std::error_code sync_file_system_to_disk(int fd, const path& folder) noexcept {
  if (const auto fault = standins::faults::hit(standins::faults::fs_sync, folder.native().native()))
    return {static_cast<int>(fault->error_or(EIO)), std::generic_category()};
  if (::syncfs(fd) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace norv::filesystem
