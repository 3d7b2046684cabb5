#include "installer/root_only_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "logging/log.h"
#include "platform/paths/paths.h"
#include "standins/path_text.h"

namespace norv::installer {
namespace {

namespace stdfs = std::filesystem;

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

bool owned_by_root_or_self(const struct stat& info) { return info.st_uid == 0 || info.st_uid == ::geteuid(); }

// Why the object at `path` may be changed by another account, or null when it may not.
const char* objection(const stdfs::path& path, bool folder) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "cannot be read";
  if (S_ISLNK(info.st_mode)) return "is a link";
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
    return folder ? "is not a folder" : "is not a file";
  if (!owned_by_root_or_self(info)) return "is owned by another account";
  // In a sticky folder only the owner of an entry may rename or remove it, and the entry below
  // was already found owned by root.
  if ((info.st_mode & kWritableByOthers) != 0 && !(folder && (info.st_mode & S_ISVTX) != 0))
    return "is writable by other accounts";
  return nullptr;
}

bool has_dot_elements(const stdfs::path& path) {
  return std::any_of(path.begin(), path.end(),
                     [](const stdfs::path& element) { return element == "." || element == ".."; });
}

// Whether `path` lies below `folder` (both without "." or ".." elements).
bool lies_below(const stdfs::path& path, const stdfs::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return false;
  const auto [end, ignored] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// The last folder the walk checks for `file`.
stdfs::path top_folder_for(const stdfs::path& file) {
  for (const std::string& candidate : {norv::paths::install_root(), norv::paths::system_dir()}) {
    const stdfs::path folder = stdfs::path(candidate).lexically_normal();
    // A trailing separator leaves an empty last element; drop it so that the comparison and the
    // walk's stop both see the folder itself.
    const stdfs::path top = folder.has_filename() ? folder : folder.parent_path();
    if (lies_below(file, top)) return top;
  }
  return file.root_path();
}

}  // namespace

bool is_writable_by_root_alone(const std::string& executable) {
  const stdfs::path file = standins::path::from_windows(std::string_view(executable));
  if (file.empty() || !file.is_absolute() || has_dot_elements(file)) {
    NORV_LOG_ERROR("[Launchable validation] Executable '%s' is not a plain absolute path!\n",
                   executable.c_str());
    return false;
  }
  if (const char* reason = objection(file, false)) {
    NORV_LOG_ERROR("[Launchable validation] Executable '%s' %s!\n", executable.c_str(), reason);
    return false;
  }
  const stdfs::path top = top_folder_for(file);
  for (stdfs::path folder = file.parent_path();; folder = folder.parent_path()) {
    if (const char* reason = objection(folder, true)) {
      NORV_LOG_ERROR("[Launchable validation] Executable '%s' is in folder '%s', which %s!\n",
                     executable.c_str(), folder.c_str(), reason);
      return false;
    }
    if (folder == top || folder == folder.parent_path()) return true;
  }
}

}  // namespace norv::installer
