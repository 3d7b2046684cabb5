#include "installer/made_on_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "foundation/filesystem/folder_relative.h"
#include "logging/log.h"

namespace norv::installer {
namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

bool is(const struct stat& info, const made_on_disk::entry& expected) {
  return info.st_dev == expected.device && info.st_ino == expected.inode;
}

// Opens the folder `where` leads to, from the judged folder through the folders the step used,
// into `held` (`at` is its descriptor, or the judged folder's); why it cannot, or null.
const char* reach_folder(const made_on_disk::place& where, standins::unique_fd& held, int& at) {
  at = where.base->get();
  for (const made_on_disk::entry& folder : where.folders) {
    standins::unique_fd next(::openat(at, folder.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!next.valid() || ::fstat(next.get(), &info) != 0) return "a folder on its way is gone";
    if (!S_ISDIR(info.st_mode) || !is(info, folder)) return "a folder on its way was replaced";
    held = std::move(next);
    at = held.get();
  }
  return nullptr;
}

// Whether `object` still stands as made in the folder `where` leads to; when it does, that folder
// is open in `held` (`at` is its descriptor). Logs why not, unless the object is simply gone.
bool still_made(const made_on_disk::place& where, const made_on_disk::entry& object, const std::string& shown,
                standins::unique_fd& held, int& at) {
  if (const char* reason = reach_folder(where, held, at)) {
    NORV_LOG_WARN("Leaving %s: %s\n", shown.c_str(), reason);
    return false;
  }
  struct stat info {};
  if (::fstatat(at, object.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      NORV_LOG_ERROR("Failed to remove %s: %s\n", shown.c_str(), error_text(errno).c_str());
    return false;
  }
  if (is(info, object)) return true;
  NORV_LOG_WARN("Leaving %s: it is no longer what this install made\n", shown.c_str());
  return false;
}

}  // namespace

void made_on_disk::add_file(std::shared_ptr<const place> where, entry made, std::string shown) {
  files_.push_back({std::move(where), std::move(made), std::move(shown)});
}

void made_on_disk::add_folder(std::shared_ptr<const place> where, entry made, std::string shown) {
  folders_.push_back({std::move(where), std::move(made), std::move(shown)});
}

void made_on_disk::take_back() const {
  for (auto file = files_.rbegin(); file != files_.rend(); ++file) {
    standins::unique_fd held;
    int at = -1;
    if (!still_made(*file->where, file->object, file->shown, held, at)) continue;
    std::error_code error;
    norv::filesystem::remove_all_at(at, file->object.name, norv::filesystem::path(file->shown), error);
    if (error) NORV_LOG_ERROR("Failed to remove %s: %s\n", file->shown.c_str(), error.message().c_str());
  }
  for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
    standins::unique_fd held;
    int at = -1;
    if (!still_made(*folder->where, folder->object, folder->shown, held, at)) continue;
    // Only while it is empty: what another step or process put there meanwhile is not ours.
    if (::unlinkat(at, folder->object.name.c_str(), AT_REMOVEDIR) != 0)
      NORV_LOG_WARN("Leaving folder %s: %s\n", folder->shown.c_str(), error_text(errno).c_str());
  }
}

}  // namespace norv::installer
