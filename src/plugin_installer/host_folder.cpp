#include "plugin_installer/host_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/folder_relative.h"
#include "foundation/filesystem/folder_with_mode.h"
#include "platform_security/root_only_walk.h"
#include "plugin_installer/copy_into_place.h"
#include "plugin_installer/folder_removal.h"

namespace copy_into_place {
namespace {

using norv::filesystem::unique_fd;
namespace root_only = norv::util::platform::root_only;

// Host folders are listed and entered by every user's applications.
constexpr auto kHostFolderMode = static_cast<norv::filesystem::perms>(0755);
constexpr auto kSticky = root_only::sticky_folders::refuse;

HostFolder Refused(const std::filesystem::path& folder, const char* reason) {
  HostFolder host;
  host.refusal = folder.string() + " is " + (reason != nullptr ? reason : "not usable");
  host.error = std::make_error_code(std::errc::permission_denied);
  return host;
}

HostFolder Failed(std::error_code error) {
  HostFolder host;
  host.error = error;
  return host;
}

// The folder open at `opened` (an O_PATH descriptor from the walk), opened for reading.
unique_fd Readable(int opened) {
  return unique_fd(::openat(opened, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The folder `name` of the folder open at `parent`, which another process made just now: opened
// without following a link, and judged as the walk judges a folder on the way.
HostFolder OpenMadeMeanwhile(int parent, const std::filesystem::path& shown, const std::string& name) {
  HostFolder host;
  host.fd = unique_fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!host.fd.valid() || ::fstat(host.fd.get(), &info) != 0) {
    if (errno == ELOOP) return Refused(shown, "a link");
    if (errno == ENOTDIR) return Refused(shown, "not a folder");
    return Failed(norv::filesystem::last_errno());
  }
  if (const char* reason = root_only::objection(info, root_only::object_kind::folder_on_path, kSticky))
    return Refused(shown, reason);
  return host;
}

}  // namespace

std::string HostFolder::Why() const {
  if (!refusal.empty()) return refusal;
  if (missing) return "not there";
  return error.message();
}

HostFolder OpenHostFolder(const norv::filesystem::path& folder, WhenMissing when_missing) {
  // The nearest folder of the path that is there, and the names below it that are not, deepest
  // first. Only a guide: the walk judges what it finds, and a folder made meanwhile is judged too.
  std::filesystem::path there = folder.native();
  std::vector<std::string> missing;
  for (struct stat info{}; ::stat(there.c_str(), &info) != 0;) {
    if (errno != ENOENT) return Failed(norv::filesystem::last_errno());
    const std::filesystem::path up = there.parent_path();
    if (up == there || there.filename().empty()) return Refused(folder.native(), "not a plain absolute path");
    missing.push_back(there.filename().string());
    there = up;
  }
  if (!missing.empty() && when_missing == WhenMissing::kLeave) {
    HostFolder host;
    host.missing = true;
    return host;
  }

  const root_only::opened_folder opened = root_only::open_folder(there, kSticky);
  if (!opened.fd.valid()) return Refused(opened.refused, opened.reason);
  HostFolder host;
  host.fd = Readable(opened.fd.get());
  if (!host.fd.valid()) return Failed(norv::filesystem::last_errno());
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    there /= *name;
    if (when_missing == WhenMissing::kJudge) {
      // The look above follows links, so a name it found missing may still hold one that leads
      // nowhere. Judged as the make would meet it: a free name is one the make would make, and
      // whatever holds the name is judged as a folder made meanwhile (a link is refused).
      struct stat entry {};
      if (::fstatat(host.fd.get(), name->c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return Failed(norv::filesystem::last_errno());
        HostFolder judged;
        judged.missing = true;
        return judged;
      }
      HostFolder found = OpenMadeMeanwhile(host.fd.get(), there, *name);
      if (!found.fd.valid()) return found;
      host.fd = std::move(found.fd);
      continue;
    }
    std::error_code error;
    unique_fd made = norv::filesystem::make_folder_with_mode_at(
        host.fd.get(), *name, norv::filesystem::path(there), kHostFolderMode, error);
    if (error == std::errc::file_exists) {
      HostFolder found = OpenMadeMeanwhile(host.fd.get(), there, *name);
      if (!found.fd.valid()) return found;
      made = std::move(found.fd);
    } else if (!made.valid()) {
      return Failed(error);
    }
    host.fd = std::move(made);
  }
  return host;
}

HostRemoval RemoveFromHostFolder(const norv::filesystem::path& folder, const std::string& name, Entry what) {
  const HostFolder host = OpenHostFolder(folder, WhenMissing::kLeave);
  HostRemoval removal;
  if (host.missing) {
    removal.name_free = true;
    return removal;
  }
  if (!host.fd.valid()) {
    removal.error = host.error;
    removal.why = host.Why();
    removal.refused = !host.refusal.empty();
    return removal;
  }
  const norv::filesystem::path shown = EntryPath(folder, name);
  if (what == Entry::kTree) {
    removal.error = RemoveFolderWhole(host.fd.get(), folder, name);
  } else {
    removal.error = norv::filesystem::remove_at(host.fd.get(), name, shown);
    RemoveLeftoverFileCopies(host.fd.get(), folder, name);
  }
  if (removal.error) removal.why = shown.string() + ": " + removal.error.message();
  struct stat left {};
  removal.name_free =
      ::fstatat(host.fd.get(), name.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  return removal;
}

}  // namespace copy_into_place
