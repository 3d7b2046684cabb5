#include "foundation_io/file/synchronized_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "foundation/filesystem/durable_write.h"
#include "foundation/filesystem/folder_with_mode.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/unique_fd.h"
#include "logging/log.h"
#include "platform/file_functions.h"
#include "platform/rename_within_root.h"
#include "platform/service_detection.h"
#include "standins/coordination_lock.h"
#include "standins/faults.h"

namespace norv::util::file {
namespace {

namespace fs = norv::filesystem;

constexpr std::int64_t kLowDiskSpace = 1048576;  // 1 MiB

// The mode of a folder made for the owned file: an owner_only file's folder is its owner's alone;
// any other file (0644 when new) stays readable, so its folder stays reachable, to everyone.
fs::perms folder_mode(file_mode mode) {
  return static_cast<fs::perms>(mode == file_mode::owner_only ? 0700 : 0755);
}

std::system_error errno_error(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

// How long a write waits for another process's write of the same folder: a write, a flush to the
// disk and a rename.
constexpr std::chrono::seconds kFolderLockWait{30};

// The folder of the owned file, opened, and its coordination lock taken exclusively against
// writers in other processes (standins/coordination_lock.h: a lock no other account can take, so
// none can keep this write waiting; the kernel drops it at process death).
struct locked_folder {
  fs::unique_fd fd;
  standins::coordination::lock lock;
};
locked_folder lock_folder(const fs::path& folder) {
  fs::unique_fd fd(::open(folder.string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw errno_error("open folder");
  standins::coordination::lock lock =
      standins::coordination::lock_object(fd.get(), standins::coordination::mode::exclusive, kFolderLockWait);
  if (!lock.held()) throw std::system_error(lock.error(), "lock folder");
  return {std::move(fd), std::move(lock)};
}

// Writes the whole content to the temporary file (by its name in the open folder), replacing a stale
// file of that name (a link there is removed, never followed), and flushes it to the disk when
// asked. The new file takes the owned file's permission bits when that is a regular file, or 0600
// for owner_only files, given at creation so that the content is never readable by others, not
// even briefly.
bool write_temporary(int folder, const fs::path& temporary, const std::string& owned_name,
                     const std::string& content, bool sync_to_disk, file_mode wanted) {
  const std::string name = temporary.filename().string();
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return false;
  mode_t mode = 0644;
  struct stat owned {};
  if (wanted == file_mode::owner_only)
    mode = 0600;
  else if (::fstatat(folder, owned_name.c_str(), &owned, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(owned.st_mode))
    mode = owned.st_mode & 07777;
  fs::unique_fd file(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) return false;
  if (::fchmod(file.get(), mode) != 0) return false;  // not narrowed by the umask
  if (const auto fault = standins::faults::hit(standins::faults::fs_write, temporary.native().native())) {
    errno = static_cast<int>(fault->error_or(ENOSPC));  // a full volume, as write(2) reports it
    return false;
  }
  if (!fs::write_all(file.get(), content)) return false;
  if (sync_to_disk) {
    if (const auto error = fs::sync_to_disk(file.get(), temporary)) {
      errno = error.value();
      return false;
    }
  }
  return file.close();
}

// Keeps the owned file's current content as the backup: a hard link, or a copy where links are
// not possible. An older backup is replaced.
void make_backup_of(const fs::path& owned, const fs::path& backup) {
  fs::remove(backup);
  if (::link(owned.string().c_str(), backup.string().c_str()) == 0) return;
  std::error_code ec;
  fs::copy_file(owned, backup, fs::copy_options::overwrite_existing, ec);
  if (ec) throw fs::filesystem_error("Cannot make backup", owned, backup, ec);
}

}  // namespace

synchronized_file_writer::synchronized_file_writer(std::string path, bool sync_to_disk, file_mode mode)
    : path_(std::move(path)),
      sync_to_disk_(sync_to_disk),
      mode_(mode),
      running_as_service_(norv::util::running_as_service()) {}

write_result synchronized_file_writer::write(const std::string& content, const bool& make_backup,
                                             const validator& validate) {
  if (validate && !validate(content)) {
    NORV_LOG_ERROR("Failed to util::file::write, content validation failed for file: '%s'.\n", path_.c_str());
    return write_result::failed;
  }
  std::unique_lock guard(lock_);
  try {
    return write_locked(content, make_backup);
  } catch (const std::exception& error) {
    NORV_LOG_ERROR("Failed to util::file::write '%s'. Error: %s\n", path_.c_str(), error.what());
    return write_result::failed;
  }
}

write_result synchronized_file_writer::write_locked(const std::string& content, bool make_backup) {
  const fs::path owned(path_);
  const fs::path temporary = owned.replace_extension(".temp");
  const fs::path folder = owned.has_parent_path() ? owned.parent_path() : fs::path(".");

  // Tells a full volume from other failures; an unknown figure (-1) is not a full volume.
  const auto temporary_not_written = [&] {
    const std::int64_t free_bytes = norv::util::platform::available_disk_space(folder.string());
    return free_bytes >= 0 && free_bytes < kLowDiskSpace ? write_result::low_disk_space
                                                         : write_result::failed;
  };
  // Missing folders are made with an exact mode, never the umask's: no other account may write
  // beside the file, and one that others may read stays reachable to them.
  std::error_code ec;
  if (!fs::create_directories_with_mode(folder, folder_mode(mode_), ec)) return temporary_not_written();
  const locked_folder locked = lock_folder(folder);
  if (!write_temporary(locked.fd.get(), temporary, owned.filename().string(), content, sync_to_disk_, mode_))
    return temporary_not_written();

  if (make_backup && fs::exists(owned)) make_backup_of(owned, owned.replace_extension(".backup"));
  rename(temporary, owned);
  if (sync_to_disk_) {
    if (const auto error = fs::sync_to_disk(locked.fd.get(), folder))
      throw std::system_error(error, "fsync folder");
  }
  return write_result::written;
}

void synchronized_file_writer::rename(const fs::path& source, const fs::path& target) {
  if (!running_as_service_) {
    fs::rename(source, target);
    return;
  }
  try {
    norv::util::platform::rename_within_root(source, target, target.parent_path(), /*replace_existing=*/true);
  } catch (const fs::filesystem_error& error) {
    NORV_LOG_ERROR("Failed to rename file %s to %s with error %s: %d (%s)", error.path1().string().c_str(),
                   error.path2().string().c_str(), error.what(), error.code().value(),
                   error.code().message().c_str());
    throw;
  }
}

std::string synchronized_file_writer::read(const std::string& path, const bool& try_backup,
                                           const validator& validate,
                                           const std::function<void()>& backup_used) {
  // The content of a regular file behind `candidate`, or nothing.
  const auto content_of = [](const fs::path& candidate) -> std::optional<std::string> {
    std::error_code ec;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec || !fs::is_regular_file(real)) return std::nullopt;
    return norv::util::platform::read_file_content(real.string());
  };

  const fs::path owned(path);
  if (const auto content = content_of(owned); content && (!validate || validate(*content))) return *content;
  if (!try_backup) return {};
  const auto backup = content_of(owned.replace_extension(".backup"));
  if (!backup || (validate && !validate(*backup))) return {};
  if (backup_used) backup_used();
  return *backup;
}

}  // namespace norv::util::file
