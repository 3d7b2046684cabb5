#include "foundation/filesystem/copy_whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "foundation/filesystem/unique_fd.h"

namespace norv::filesystem::detail {
namespace {

namespace stdfs = std::filesystem;

std::error_code error_from_errno() { return {errno, std::generic_category()}; }

// The kernel copies within and, on recent kernels, between file systems; where it declines on
// the first call, the data goes through a buffer.
std::error_code copy_contents(int source, int target) {
  for (bool first = true;; first = false) {
    const ssize_t copied = ::copy_file_range(source, nullptr, target, nullptr, std::size_t{1} << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) return {};
    if (errno == EINTR) continue;
    if (!first || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP))
      return error_from_errno();
    break;
  }
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return error_from_errno();
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(target, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return error_from_errno();
      done += put;
    }
  }
}

// Gives the unnamed file its name; fails with EEXIST when the name is taken.
std::error_code link_under_name(int file, const stdfs::path& to) {
  if (::linkat(file, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return {};
  if (errno != EPERM && errno != ENOENT) return error_from_errno();
  // Without the capability that AT_EMPTY_PATH asks for, the descriptor's /proc entry serves.
  std::array<char, 40> proc_entry{};
  std::snprintf(proc_entry.data(), proc_entry.size(), "/proc/self/fd/%d", file);
  if (::linkat(AT_FDCWD, proc_entry.data(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return error_from_errno();
}

}  // namespace

std::error_code copy_whole_file(const stdfs::path& from, const stdfs::path& to) noexcept {
  const unique_fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return error_from_errno();
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return error_from_errno();
  if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::not_supported);
  // What an existing target gives is what the standard copy gives: a regular file (or a link to
  // one, or a dangling link) "file exists", anything else "not supported".
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) {
    if (S_ISLNK(existing.st_mode) && ::stat(to.c_str(), &existing) != 0)
      return std::make_error_code(std::errc::file_exists);
    return std::make_error_code(S_ISREG(existing.st_mode) ? std::errc::file_exists
                                                          : std::errc::not_supported);
  }
  if (errno != ENOENT) return error_from_errno();

  const stdfs::path folder = to.has_parent_path() ? to.parent_path() : stdfs::path(".");
  const unique_fd target(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, info.st_mode & 07777));
  if (!target.valid()) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return error_from_errno();
    std::error_code ec;
    stdfs::copy_file(from, to, stdfs::copy_options::none, ec);
    return ec;
  }
  if (const auto error = copy_contents(source.get(), target.get())) return error;
  if (::fchmod(target.get(), info.st_mode & 07777) != 0) return error_from_errno();
  return link_under_name(target.get(), to);
}

}  // namespace norv::filesystem::detail
