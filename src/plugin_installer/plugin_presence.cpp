/*
 * Opens the host folder once and looks the name up relative to that descriptor, so the answer is
 * about the opened folder even if its path is changed meanwhile.
 */
#include "plugin_installer/plugin_presence.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "plugin_installer/host_folder.h"

namespace copy_into_place {

PlugInPresence FindInstalledPlugIn(const norv::filesystem::path& host_folder, const std::string& name) {
  PlugInPresence presence;
  const HostFolder host = OpenHostFolder(host_folder, WhenMissing::kLeave);
  if (host.missing) return presence;
  if (!host.fd.valid()) {
    presence.why_not_looked_at = host.Why();
    return presence;
  }
  struct stat info {};
  if (::fstatat(host.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // Copied at once, since building the message below can overwrite errno.
    const int error = errno;
    if (error != ENOENT)
      presence.why_not_looked_at = EntryPath(host_folder, name).string() + ": " + std::strerror(error);
    return presence;
  }
  // A plain file or a link gives false with no reason set.
  presence.installed = S_ISDIR(info.st_mode);
  return presence;
}

}  // namespace copy_into_place
