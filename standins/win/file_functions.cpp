// Whole-file functions: copy, delete, existence. Read-only is a clear owner write bit, checked
// here from the mode because the tests run as root, which would write anyway.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "fail_with_error.h"
#include "standins/faults.h"
#include "standins/utf.h"
#include "standins/windows_error.h"
#include "win/files.h"
#include "win/last_error.h"

namespace win {
namespace {

// Null, empty and unconvertible names all come back as no value; each caller picks the error to
// report.
std::optional<std::string> native(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return std::nullopt;
  return standins::utf::to_utf8(std::wstring_view(text, std::wcslen(text)));
}

// ENOENT does not say whether the file or its folder is missing, but Windows has an error for
// each, so the parent folder is looked up as well.
BOOL fail_with_errno(int err, const std::string& path) {
  std::error_code ignored;
  const bool parent_missing =
      err == ENOENT && !std::filesystem::exists(std::filesystem::path(path).parent_path(), ignored);
  standins::set_last_error_from_errno(err, {.parent_missing = parent_missing});
  return FALSE;
}

// Only the owner's bit counts: 0444 is read-only, and so is 0464 although the group may write.
bool read_only(const struct stat& info) { return (info.st_mode & S_IWUSR) == 0; }

}  // namespace

BOOL CopyFileW(const wchar_t* existing_file, const wchar_t* new_file, BOOL fail_if_exists) noexcept {
  const auto from = native(existing_file);
  const auto to = native(new_file);
  if (!from || !to) return fail(ERROR_INVALID_PARAMETER);
  struct stat source {};
  if (::stat(from->c_str(), &source) != 0) return fail_with_errno(errno, *from);
  if (S_ISDIR(source.st_mode)) return fail(ERROR_ACCESS_DENIED);
  // A failed stat is taken as "no target yet"; any real obstacle shows up in the copy below.
  struct stat target {};
  if (::stat(to->c_str(), &target) == 0) {
    if (fail_if_exists) return fail(ERROR_FILE_EXISTS);
    if (S_ISDIR(target.st_mode) || read_only(target)) return fail(ERROR_ACCESS_DENIED);
  }
  // Comes after the real checks and before the copy, so an armed fault leaves the target
  // untouched.
  if (const auto fault = standins::faults::hit(standins::faults::file_share, *to))
    return fail(fault->error_or(ERROR_SHARING_VIOLATION));
  std::error_code error;
  std::filesystem::copy_file(*from, *to, std::filesystem::copy_options::overwrite_existing, error);
  // The source was found above, so a missing folder is looked for on the target's side.
  if (error) return fail_with_errno(error.value(), *to);
  // An overwritten file keeps its own mode; the copy takes the source's, read-only included.
  if (::chmod(to->c_str(), source.st_mode & 07777) != 0) return fail_with_errno(errno, *to);
  return TRUE;
}

BOOL DeleteFileW(const wchar_t* file_name) noexcept {
  const auto path = native(file_name);
  if (!path) return fail(ERROR_INVALID_PARAMETER);
  struct stat info {};
  // lstat judges the link and not what it points to, so a dangling link can be deleted and a link
  // to a folder is not refused as a folder.
  if (::lstat(path->c_str(), &info) != 0) return fail_with_errno(errno, *path);
  if (S_ISDIR(info.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (!S_ISLNK(info.st_mode) && read_only(info)) return fail(ERROR_ACCESS_DENIED);
  if (const auto fault = standins::faults::hit(standins::faults::file_delete, *path))
    return fail(fault->error_or(ERROR_SHARING_VIOLATION));
  if (::unlink(path->c_str()) != 0) return fail_with_errno(errno, *path);
  return TRUE;
}

// Folders count as existing. Links are followed, so a dangling link counts as missing.
BOOL PathFileExistsW(const wchar_t* path) noexcept {
  const auto text = native(path);
  if (!text) return fail(ERROR_FILE_NOT_FOUND);
  struct stat info {};
  if (::stat(text->c_str(), &info) != 0) return fail_with_errno(errno, *text);
  return TRUE;
}

}  // namespace win
