#include "standins/root_only_objects.h"

#include <unistd.h>

namespace standins::root_only {
namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr const char* kStickyForLater = "a sticky folder other accounts may write";

}  // namespace

const char* objection(const struct stat& info, object_kind kind, sticky_folders sticky) {
  const bool folder = kind != object_kind::file;
  if (S_ISLNK(info.st_mode)) return "a link";
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return folder ? "not a folder" : "not a file";
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) return "owned by another account";
  if ((info.st_mode & kWritableByOthers) == 0) return nullptr;
  // In a sticky folder only the owner of an entry may rename or remove it, and the entry below
  // is checked to be root's or this account's; but only while that entry exists.
  const bool sticky_on_path = kind == object_kind::folder_on_path && (info.st_mode & S_ISVTX) != 0;
  if (!sticky_on_path) return "writable by other accounts";
  return sticky == sticky_folders::pass ? nullptr : kStickyForLater;
}

}  // namespace standins::root_only
