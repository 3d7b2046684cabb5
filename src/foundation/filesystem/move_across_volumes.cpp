/*
 * Moves a file, link or folder tree by building a copy beside the target and renaming it into
 * place. copy_object picks the copier by the object's own type, and copy_folder calls it again for
 * each entry, so a tree is copied depth first. The first error stops the recursion and travels up
 * as an error code to move_across_volumes, which then deletes the partial copy.
 */
#include "foundation/filesystem/move_across_volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/filesystem/durable_write.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/unique_fd.h"

namespace norv::filesystem::detail {
namespace {

namespace stdfs = std::filesystem;

// Call it directly after the failing call, before anything else can change errno. In a return
// statement the code is built before local descriptors are closed, so their closing cannot disturb
// it.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code errc(std::errc code) { return std::make_error_code(code); }

std::error_code copy_object(const stdfs::path& from, const stdfs::path& to);

std::error_code copy_file_contents(const stdfs::path& from, const stdfs::path& to, const struct stat& info) {
  const unique_fd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.valid()) return last_error();
  unique_fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target.valid()) return last_error();
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_error();
    if (got == 0) break;
    if (!write_all(target.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))))
      return last_error();
  }
  // Set after the last write, because writing changes the modification time and may clear set-id
  // bits. The times come from the lstat made before the source was read.
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::fchmod(target.get(), info.st_mode & 07777) != 0 || ::futimens(target.get(), times) != 0)
    return last_error();
  if (const auto error = sync_to_disk(target.get(), path(to))) return error;
  // Closed by hand because a destructor could not report a failed close.
  if (!target.close()) return last_error();
  return {};
}

// The folder starts as 0700 so that entries can be added even when the source is read-only, such
// as 0555. Its mode and times follow once it is filled, since each new entry changes its
// modification time.
std::error_code copy_folder(const stdfs::path& from, const stdfs::path& to, const struct stat& info) {
  if (::mkdir(to.c_str(), 0700) != 0) return last_error();
  std::error_code ec;
  for (stdfs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    if (const auto error = copy_object(it->path(), to / it->path().filename())) return error;
  }
  if (ec) return ec;
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::chmod(to.c_str(), info.st_mode & 07777) != 0 || ::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    return last_error();
  return sync_to_disk(path(to));
}

std::error_code copy_link(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  const stdfs::path target = stdfs::read_symlink(from, ec);
  if (ec) return ec;
  stdfs::create_symlink(target, to, ec);
  return ec;
}

std::error_code copy_object(const stdfs::path& from, const stdfs::path& to) {
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) return last_error();
  if (S_ISREG(info.st_mode)) return copy_file_contents(from, to, info);
  if (S_ISDIR(info.st_mode)) return copy_folder(from, to, info);
  if (S_ISLNK(info.st_mode)) return copy_link(from, to);
  // Inside a tree this error ends the whole move, not just this entry.
  return errc(std::errc::cross_device_link);  // a device, pipe or socket stays where it is
}

// What rename itself would refuse about the target.
std::error_code check_target(const struct stat& source, const stdfs::path& to) {
  struct stat target {};
  // A missing target is the ordinary case and refuses nothing.
  if (::lstat(to.c_str(), &target) != 0) return errno == ENOENT ? std::error_code() : last_error();
  if (S_ISDIR(source.st_mode)) {
    if (!S_ISDIR(target.st_mode)) return errc(std::errc::not_a_directory);
    std::error_code ec;
    const bool empty = stdfs::is_empty(to, ec);
    if (ec) return ec;
    if (!empty) return errc(std::errc::directory_not_empty);
  } else if (S_ISDIR(target.st_mode)) {
    return errc(std::errc::is_a_directory);
  }
  return {};
}

}  // namespace

std::error_code move_across_volumes(const stdfs::path& from, const stdfs::path& to) noexcept {
  try {
    struct stat source {};
    if (::lstat(from.c_str(), &source) != 0) return last_error();
    if (const auto refused = check_target(source, to)) return refused;

    const stdfs::path folder = to.has_parent_path() ? to.parent_path() : stdfs::path(".");
    // Appended piece by piece: g++ 12 at -O3 misreads a chain of "+" on a literal as an
    // overlapping copy (-Wrestrict).
    std::string staging_name = ".";
    staging_name += to.filename().string();
    staging_name += '.';
    staging_name += unique_path("%%%%%%%%").string();
    staging_name += ".moving";
    // For example, /data/b.txt may be staged as /data/.b.txt.1f3a90c2.moving. Sharing the target's
    // folder keeps the final rename within one volume.
    const stdfs::path staging = folder / staging_name;
    std::error_code ec;
    if (const auto error = copy_object(from, staging)) {
      // ec takes the cleanup's result, so the copy's own error is the one returned.
      stdfs::remove_all(staging, ec);
      return error;
    }
    if (::rename(staging.c_str(), to.c_str()) != 0) {
      const auto error = last_error();
      stdfs::remove_all(staging, ec);
      return error;
    }
    // Flushes the folder entry made by the rename before the source is deleted. If this fails,
    // both source and target remain.
    if (const auto error = sync_to_disk(path(folder))) return error;
    // The copy is complete and on disk: only now does the source go.
    stdfs::remove_all(from, ec);
    // An error here means the source was not fully removed, although the target is already
    // complete.
    return ec;
  } catch (const std::bad_alloc&) {
    return errc(std::errc::not_enough_memory);
  } catch (const std::exception&) {
    return errc(std::errc::io_error);
  }
}

}  // namespace norv::filesystem::detail
