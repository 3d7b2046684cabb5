#include "installer/root_only_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "logging/log.h"
#include "platform/paths/paths.h"
#include "platform_security/root_only_objects.h"
#include "standins/path_text.h"

namespace norv::installer {
namespace {

namespace stdfs = std::filesystem;

namespace root_only = norv::util::platform::root_only;

// What the walk expects to find where it starts.
enum class kind { file, folder, file_or_folder };

// Why the object at `path` may be changed by another account, or an empty text when it may not,
// by the rule of root_only_objects.h. A folder that others may write is accepted only as
// `above_checked_entry`: when it is sticky, only the owner of the checked entry below it may
// rename or remove that entry, and that entry was already found to be root's. Where the walk
// starts there is no such entry to keep.
std::string objection(const stdfs::path& path, kind expected, bool above_checked_entry) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "cannot be read";
  root_only::object_kind object = root_only::object_kind::whole_folder;
  if (above_checked_entry)
    object = root_only::object_kind::folder_on_path;
  else if (expected == kind::file || (expected == kind::file_or_folder && !S_ISDIR(info.st_mode)))
    object = root_only::object_kind::file;
  const char* reason = root_only::objection(info, object);
  return reason == nullptr ? std::string() : std::string("is ") + reason;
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

// Whether `path` is absolute without "." or ".." elements, so that the walk sees the folders the
// system walks; otherwise logs the refusal of `text` as `subject` ("Executable", "Path").
bool is_plain_absolute(const stdfs::path& path, const char* subject, const std::string& text) {
  if (!path.empty() && path.is_absolute() && !has_dot_elements(path)) return true;
  NORV_LOG_ERROR("[Launchable validation] %s '%s' is not a plain absolute path!\n", subject, text.c_str());
  return false;
}

// Logs why `text` (the path `path`, as `subject`) is refused: `reason` applies to `at`, the path
// itself or a folder above it.
void log_refusal(const char* subject, const std::string& text, const stdfs::path& path, const stdfs::path& at,
                 const std::string& reason) {
  if (at == path)
    NORV_LOG_ERROR("[Launchable validation] %s '%s' %s!\n", subject, text.c_str(), reason.c_str());
  else
    NORV_LOG_ERROR("[Launchable validation] %s '%s' is in folder '%s', which %s!\n", subject, text.c_str(),
                   at.c_str(), reason.c_str());
}

// The walk from `start`, the object at `path` or the nearest folder above it that is there
// (expected to be `start_kind`), up through each folder above it to the top folder for `path`.
// Logs the first objection for `text` as `subject`.
bool walk_from(const stdfs::path& path, const stdfs::path& start, kind start_kind, const char* subject,
               const std::string& text) {
  if (const std::string reason = objection(start, start_kind, false); !reason.empty()) {
    log_refusal(subject, text, path, start, reason);
    return false;
  }
  const stdfs::path top = top_folder_for(path);
  if (start == top) return true;
  for (stdfs::path folder = start.parent_path();; folder = folder.parent_path()) {
    if (const std::string reason = objection(folder, kind::folder, true); !reason.empty()) {
      log_refusal(subject, text, path, folder, reason);
      return false;
    }
    if (folder == top || folder == folder.parent_path()) return true;
  }
}

}  // namespace

bool is_writable_by_root_alone(const std::string& executable) {
  const stdfs::path file = standins::path::from_windows(std::string_view(executable));
  if (!is_plain_absolute(file, "Executable", executable)) return false;
  return walk_from(file, file, kind::file, "Executable", executable);
}

bool is_argument_writable_by_root_alone(const std::string& text) {
  const stdfs::path path = standins::path::from_windows(std::string_view(text));
  if (!is_plain_absolute(path, "Path", text)) return false;
  // Up to the nearest part of the path that is there; only a missing element is passed over.
  stdfs::path start = path;
  for (;;) {
    struct stat info {};
    if (::lstat(start.c_str(), &info) == 0) break;
    if (errno != ENOENT || start == start.parent_path()) {
      log_refusal("Path", text, path, start, "cannot be read");
      return false;
    }
    start = start.parent_path();
  }
  return walk_from(path, start, start == path ? kind::file_or_folder : kind::folder, "Path", text);
}

}  // namespace norv::installer
