#include "platform_security/root_only_objects.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace norv::util::platform::root_only {
namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

bool has_dot_elements(const std::filesystem::path& path) {
  return std::any_of(path.begin(), path.end(),
                     [](const std::filesystem::path& element) { return element == "." || element == ".."; });
}

// Checks the object open at `fd` (taken over) as a folder on the way; on success it becomes the
// result's descriptor, else the result says that `path` was refused and why.
bool take_folder(norv::filesystem::unique_fd fd, const std::filesystem::path& path, opened_folder& result) {
  struct stat info {};
  const char* reason = !fd.valid() || ::fstat(fd.get(), &info) != 0
                           ? "unreadable"
                           : objection(info, object_kind::folder_on_path);
  if (reason == nullptr) {
    result.fd = std::move(fd);
    return true;
  }
  result.fd = norv::filesystem::unique_fd();
  result.refused = path;
  result.reason = reason;
  return false;
}

}  // namespace

const char* objection(const struct stat& info, object_kind kind) {
  const bool folder = kind != object_kind::file;
  if (S_ISLNK(info.st_mode)) return "a link";
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return folder ? "not a folder" : "not a file";
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) return "owned by another account";
  // In a sticky folder only the owner of an entry may rename or remove it, and the entry below
  // is checked to be root's or this account's.
  const bool sticky_on_path = kind == object_kind::folder_on_path && (info.st_mode & S_ISVTX) != 0;
  if ((info.st_mode & kWritableByOthers) != 0 && !sticky_on_path) return "writable by other accounts";
  return nullptr;
}

opened_folder open_folder(const std::filesystem::path& folder) {
  opened_folder result;
  if (!folder.is_absolute() || has_dot_elements(folder)) {
    result.refused = folder;
    result.reason = "not a plain absolute path";
    return result;
  }
  // O_PATH: only the folder's place is needed, not the right to read it; O_NOFOLLOW: a link
  // yields a descriptor of the link itself, which the check then refuses.
  constexpr int kFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  std::filesystem::path walked = folder.root_path();
  if (!take_folder(norv::filesystem::unique_fd(::open(walked.c_str(), kFlags)), walked, result))
    return result;
  for (const std::filesystem::path& element : folder.relative_path()) {
    if (element.empty()) continue;  // the empty last element behind a trailing separator
    walked /= element;
    if (!take_folder(norv::filesystem::unique_fd(::openat(result.fd.get(), element.c_str(), kFlags)), walked,
                     result))
      return result;
  }
  return result;
}

}  // namespace norv::util::platform::root_only
