// SHFileOperationW's silent copy and delete over std::filesystem (see win/shell_files.h).
#include <sys/stat.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "standins/faults.h"
#include "standins/path_text.h"
#include "standins/windows_error.h"
#include "win/last_error.h"
#include "win/shell_files.h"

namespace win {
namespace {

namespace fs = std::filesystem;

// The paths of a double-NUL-terminated list.
std::vector<std::wstring_view> split_list(const wchar_t* list) {
  std::vector<std::wstring_view> items;
  if (list == nullptr) return items;
  // An empty string ends the list: "a", NUL, "b", NUL, NUL gives two items. The views point into
  // the caller's buffer and are valid only as long as it is.
  while (*list != L'\0') {
    const std::size_t length = std::wcslen(list);
    items.emplace_back(list, length);
    list += length + 1;
  }
  return items;
}

DWORD error_of(const std::error_code& error) {
  return error.category() == standins::windows_category() ? static_cast<DWORD>(error.value())
                                                          : standins::windows_error_from_errno(error.value());
}

// Declared ahead because copy_contents and copy_entry call each other to walk a tree.
DWORD copy_entry(const fs::path& from, fs::file_type type, const fs::path& to);

// Copies everything inside the folder `from` into the existing folder `to`.
DWORD copy_contents(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::directory_iterator entries(from, error);
  if (error) return error_of(error);
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    // The entry's own type is asked for, not that of a link's target, so a link to a folder is
    // copied as a link and not walked into.
    const fs::file_type type = entry.symlink_status(error).type();
    if (error) return error_of(error);
    // The first failure ends the copy; entries copied before it stay where they are.
    if (const DWORD failed = copy_entry(entry.path(), type, to / entry.path().filename())) return failed;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished
  // and only `error` tells the difference.
  return error ? error_of(error) : 0;
}

DWORD copy_entry(const fs::path& from, fs::file_type type, const fs::path& to) {
  std::error_code error;
  switch (type) {
    case fs::file_type::directory: {
      // A folder the copy makes is its owner's alone while it is filled and then takes the
      // source's mode, as a file does: the umask decides neither. A folder that is there already
      // is copied into as it is.
      const bool made = ::mkdir(to.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) return standins::windows_error_from_errno(errno);
      // The name may be taken by something other than a folder, which gives ERROR_ALREADY_EXISTS.
      if (!made && !fs::is_directory(to, error)) return error ? error_of(error) : ERROR_ALREADY_EXISTS;
      // The contents go in before the mode is set: a source folder with mode 0555 would otherwise
      // make the new one unwritable too early.
      if (const DWORD failed = copy_contents(from, to)) return failed;
      struct stat source {};
      // The mask keeps the permission bits and drops the file type: 040755 becomes 0755.
      if (made && ::stat(from.c_str(), &source) == 0) ::chmod(to.c_str(), source.st_mode & 07777);
      return 0;
    }
    case fs::file_type::symlink: {
      const fs::path target = fs::read_symlink(from, error);
      if (error) return error_of(error);
      // create_symlink fails on an existing name, so the old entry is removed first. A folder that
      // is not empty survives the removal, and the creation then reports the error.
      if (fs::symlink_status(to, error).type() != fs::file_type::not_found) fs::remove(to, error);
      fs::create_symlink(target, to, error);
      return error ? error_of(error) : 0;
    }
    case fs::file_type::regular: {
      // The fault is looked up by the destination path, before the file there is touched.
      if (const auto fault = standins::faults::hit(standins::faults::file_share, to.native()))
        return fault->error_or(ERROR_SHARING_VIOLATION);
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
      if (error) return error_of(error);
      // An overwritten file keeps its own mode; the copy takes the source's.
      struct stat source {};
      if (::stat(from.c_str(), &source) == 0) ::chmod(to.c_str(), source.st_mode & 07777);
      return 0;
    }
    case fs::file_type::not_found:
      return ERROR_FILE_NOT_FOUND;
    default:
      return ERROR_ACCESS_DENIED;  // devices, sockets and pipes are not copied
  }
}

// The destination is always taken as a folder and made if needed, so a file a.txt copied to "out"
// becomes out/a.txt.
DWORD copy_item(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return error_of(error);
  if (source.filename() == "*") {
    const fs::path folder = source.parent_path();
    if (!fs::is_directory(folder, error)) return ERROR_FILE_NOT_FOUND;
    return copy_contents(folder, destination);
  }
  const fs::file_type type = fs::symlink_status(source, error).type();
  if (type == fs::file_type::not_found) return ERROR_FILE_NOT_FOUND;
  return copy_entry(source, type, destination / source.filename());
}

DWORD delete_item(const fs::path& source) {
  std::error_code error;
  // remove_all reports no error for a missing path, so absence is checked first. A dangling link
  // counts as present.
  if (fs::symlink_status(source, error).type() == fs::file_type::not_found) return ERROR_FILE_NOT_FOUND;
  if (const auto fault = standins::faults::hit(standins::faults::file_delete, source.native()))
    return fault->error_or(ERROR_SHARING_VIOLATION);
  fs::remove_all(source, error);
  return error ? error_of(error) : 0;
}

}  // namespace

// The error is the return value and the last error is not set. Exceptions are turned into codes
// because none may leave a noexcept function.
int SHFileOperationW(SHFILEOPSTRUCTW* operation) noexcept {
  if (operation == nullptr || (operation->wFunc != FO_COPY && operation->wFunc != FO_DELETE))
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  try {
    const auto sources = split_list(operation->pFrom);
    if (sources.empty()) return static_cast<int>(ERROR_INVALID_PARAMETER);
    fs::path destination;
    if (operation->wFunc == FO_COPY) {
      const auto targets = split_list(operation->pTo);
      // Several sources may be given, but they all go to one destination.
      if (targets.size() != 1) return static_cast<int>(ERROR_INVALID_PARAMETER);
      destination = standins::path::from_windows(targets.front());
      if (destination.empty()) return static_cast<int>(ERROR_BAD_PATHNAME);
    }
    for (const std::wstring_view text : sources) {
      const fs::path source = standins::path::from_windows(text);
      if (source.empty()) return static_cast<int>(ERROR_BAD_PATHNAME);
      const DWORD failed = operation->wFunc == FO_COPY ? copy_item(source, destination) : delete_item(source);
      // Later sources are not attempted after a failure, and earlier ones are not undone.
      if (failed != 0) return static_cast<int>(failed);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::exception&) {
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  }
}

}  // namespace win
