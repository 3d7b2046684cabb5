#include "foundation/filesystem/copy_whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "foundation/filesystem/descriptor_path.h"
#include "foundation/filesystem/unique_fd.h"

namespace norv::filesystem::detail {
namespace {

namespace stdfs = std::filesystem;

std::error_code error_from_errno() { return {errno, std::generic_category()}; }

// Copies the whole of `source`, from its start, to `target`. The source is read at explicit
// offsets, so that a descriptor the caller lent keeps its own offset. The kernel copies within and,
// on recent kernels, between file systems; where it declines on the first call, the data goes
// through a buffer.
std::error_code copy_contents(int source, int target) {
  loff_t offset = 0;
  for (bool first = true;; first = false) {
    const ssize_t copied = ::copy_file_range(source, &offset, target, nullptr, std::size_t{1} << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) return {};
    if (errno == EINTR) continue;
    if (!first || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP))
      return error_from_errno();
    break;
  }
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t got = ::pread(source, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return error_from_errno();
    if (got == 0) return {};
    offset += got;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(target, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return error_from_errno();
      done += put;
    }
  }
}

// The file a copy reads: the caller's own descriptor when `from` names one that is open for
// reading ("/dev/fd/<n>", descriptor_path.h), so that no /proc is needed to reach it; else the file
// at `from`, opened here.
struct source_file {
  int fd = -1;
  unique_fd opened;
};

std::error_code open_source(const stdfs::path& from, source_file& source) {
  if (const std::optional<int> lent = descriptor_named_by(from)) {
    const int flags = ::fcntl(*lent, F_GETFL);
    if (flags >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_WRONLY) {
      source.fd = *lent;
      return {};
    }
  }
  source.opened = unique_fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.opened.valid()) return error_from_errno();
  source.fd = source.opened.get();
  return {};
}

// Where a copy goes: the entry `name` of the folder open at `folder`, or, with AT_FDCWD, the path
// `name` itself.
struct target_entry {
  int folder = AT_FDCWD;
  std::string name;
  // Where the unnamed file is opened, relative to `folder`: the target's own folder.
  std::string unnamed_in;
};

target_entry entry_at_path(const stdfs::path& to) {
  return {AT_FDCWD, to.string(), to.has_parent_path() ? to.parent_path().string() : std::string(".")};
}

// Writes the copy straight under its name, for a file system without unnamed files: created
// exclusively, never through a link, and removed again when the copy fails.
std::error_code copy_to_named_file(int source, const target_entry& to, mode_t mode) {
  unique_fd target(
      ::openat(to.folder, to.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!target.valid()) return error_from_errno();
  std::error_code error = copy_contents(source, target.get());
  if (!error && ::fchmod(target.get(), mode) != 0) error = error_from_errno();
  if (!target.close() && !error) error = error_from_errno();
  if (error) ::unlinkat(to.folder, to.name.c_str(), 0);
  return error;
}

// Gives the unnamed file its name; fails with EEXIST when the name is taken.
std::error_code link_under_name(int file, const target_entry& to) {
  if (::linkat(file, "", to.folder, to.name.c_str(), AT_EMPTY_PATH) == 0) return {};
  if (errno != EPERM && errno != ENOENT) return error_from_errno();
  // Without the capability that AT_EMPTY_PATH asked for before Linux 6.10, the descriptor's /proc
  // entry serves, where /proc is mounted.
  std::array<char, 40> proc_entry{};
  std::snprintf(proc_entry.data(), proc_entry.size(), "/proc/self/fd/%d", file);
  if (::linkat(AT_FDCWD, proc_entry.data(), to.folder, to.name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return error_from_errno();
}

// The copy with the source's permission bits, or `wanted` ones.
std::error_code copy_with_mode(const stdfs::path& from, const target_entry& to,
                               std::optional<mode_t> wanted) noexcept {
  source_file source;
  if (const auto error = open_source(from, source)) return error;
  struct stat info {};
  if (::fstat(source.fd, &info) != 0) return error_from_errno();
  if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::not_supported);
  // What an existing target gives is what the standard copy gives: a regular file (or a link to
  // one, or a dangling link) "file exists", anything else "not supported".
  struct stat existing {};
  if (::fstatat(to.folder, to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode) && ::fstatat(to.folder, to.name.c_str(), &existing, 0) != 0)
      return std::make_error_code(std::errc::file_exists);
    return std::make_error_code(S_ISREG(existing.st_mode) ? std::errc::file_exists
                                                          : std::errc::not_supported);
  }
  if (errno != ENOENT) return error_from_errno();

  const mode_t mode = wanted ? *wanted & 07777 : info.st_mode & 07777;
  const unique_fd target(::openat(to.folder, to.unnamed_in.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!target.valid()) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return error_from_errno();
    return copy_to_named_file(source.fd, to, mode);
  }
  if (const auto error = copy_contents(source.fd, target.get())) return error;
  if (::fchmod(target.get(), mode) != 0) return error_from_errno();
  const std::error_code error = link_under_name(target.get(), to);
  // Neither that capability nor /proc: the copy is made again, straight under its name.
  if (error == std::errc::no_such_file_or_directory) return copy_to_named_file(source.fd, to, mode);
  return error;
}

}  // namespace

std::error_code copy_whole_file(const stdfs::path& from, const stdfs::path& to) noexcept {
  return copy_with_mode(from, entry_at_path(to), std::nullopt);
}

std::error_code copy_whole_file(const stdfs::path& from, const stdfs::path& to, mode_t mode) noexcept {
  return copy_with_mode(from, entry_at_path(to), mode);
}

std::error_code copy_whole_file_at(const stdfs::path& from, int to_folder, const std::string& to_name,
                                   std::optional<mode_t> mode) noexcept {
  if (to_name.empty() || to_name == "." || to_name == ".." || to_name.find('/') != std::string::npos)
    return std::make_error_code(std::errc::invalid_argument);
  return copy_with_mode(from, {to_folder, to_name, "."}, mode);
}

}  // namespace norv::filesystem::detail
