#include "plugin_installer/installed_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin_installer/host_folder.h"

namespace copy_into_place {
namespace {

using norv::filesystem::unique_fd;

InstalledFile Unreadable(const std::filesystem::path& where, const std::string& why) {
  InstalledFile file;
  file.why = where.string() + ": " + why;
  return file;
}

}  // namespace

InstalledFile OpenInstalledFile(const norv::filesystem::path& host_folder,
                                const std::vector<std::string>& names) {
  HostFolder host = OpenHostFolder(host_folder, WhenMissing::kLeave);
  if (!host.fd.valid()) return Unreadable(host_folder.native(), host.Why());
  if (names.empty()) return Unreadable(host_folder.native(), "no file named");
  unique_fd at = std::move(host.fd);
  std::filesystem::path where = host_folder.native();
  for (std::size_t i = 0; i < names.size(); ++i) {
    where /= names[i];
    const bool last = i + 1 == names.size();
    // No link is followed; the file is opened without waiting for a writer, as a FIFO would have
    // it, and without becoming the process's terminal.
    const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                           : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    unique_fd next(::openat(at.get(), names[i].c_str(), flags));
    if (!next.valid()) {
      const int error = errno;
      // A link gives ELOOP, or ENOTDIR where a folder is asked for: told apart from the rest.
      struct stat entry {};
      if (::fstatat(at.get(), names[i].c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode))
        return Unreadable(where, "a link, which is not followed");
      return Unreadable(where, std::strerror(error));
    }
    at = std::move(next);
  }
  struct stat info {};
  if (::fstat(at.get(), &info) != 0) return Unreadable(where, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return Unreadable(where, "not a regular file");
  InstalledFile file;
  file.fd = std::move(at);
  return file;
}

}  // namespace copy_into_place
