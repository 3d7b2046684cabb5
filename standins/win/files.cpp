/*
 * Opens files and folders by wide name as handles, reports their attributes and renames them
 * through the handle. CreateFileW narrows the name, opens a descriptor and keeps both in a
 * file_object, which the other calls look up by handle. Existing objects are opened with O_PATH,
 * which allows no reading or writing of contents; a file made with CREATE_NEW can be written. The
 * file_object owns its descriptor, so code that borrows it through descriptor_of must not close
 * it.
 */
#include "win/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "file_object.h"
#include "standins/faults.h"
#include "standins/windows_error.h"
#include "win/last_error.h"
#include "win/text_conversion.h"

namespace win {
namespace {

// Strict wide to UTF-8; empty for invalid text.
std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  // The first call only measures and the second fills the string. The length is passed explicitly,
  // so no terminator is counted: one "é" gives a size of 2. Callers treat an empty result as a bad
  // name.
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr,
                                       0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), result.data(), size,
                      nullptr, nullptr);
  return result;
}

BOOL fail_with_errno(int err) {
  standins::set_last_error_from_errno(err);
  return FALSE;
}

// Counts 100 ns ticks from 1601 and splits them into low and high halves. One second and 500 ns
// after 1970 gives 116444736000000000 + 10000000 + 5 ticks. Seconds before 1970 are negative, but
// the unsigned sum wraps round to the right value.
FILETIME to_filetime(const timespec& time) {
  constexpr std::uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  const std::uint64_t ticks = kEpochDifference + static_cast<std::uint64_t>(time.tv_sec) * 10000000ull +
                              static_cast<std::uint64_t>(time.tv_nsec) / 100;
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// CREATE_NEW: a new private file for writing, never through a link.
HANDLE create_new_file(const std::string& name) noexcept {
  // O_EXCL makes the existence check and the creation one step, so of two callers creating the
  // same name only one succeeds.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first because the folder lookup below may change errno.
    const int err = errno;
    std::error_code ignored;
    const bool parent_missing =
        err == ENOENT && !std::filesystem::exists(std::filesystem::path(name).parent_path(), ignored);
    // Creating over an existing name reports ERROR_FILE_EXISTS, while the rename below turns the
    // same errno into ERROR_ALREADY_EXISTS.
    if (err == EEXIST)
      SetLastError(ERROR_FILE_EXISTS);
    else
      standins::set_last_error_from_errno(err, {.parent_missing = parent_missing});
    return INVALID_HANDLE_VALUE;
  }
  ::fchmod(fd, 0600);  // whatever the umask left
  try {
    return standins::handles::insert(std::make_unique<file_object>(fd, name));
  } catch (const std::exception&) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

}  // namespace

// Accepts two kinds of request: CREATE_NEW with write access, and OPEN_EXISTING. Other
// dispositions end in ERROR_INVALID_PARAMETER.
HANDLE CreateFileW(const wchar_t* file_name, DWORD desired_access, DWORD, void*, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE) noexcept {
  // The access must be exactly GENERIC_WRITE; with a further bit set, or with a name that cannot
  // be converted, CREATE_NEW falls through to the parameter error below.
  if (file_name != nullptr && creation_disposition == CREATE_NEW && desired_access == GENERIC_WRITE) {
    const std::string name = narrow(file_name, std::wcslen(file_name));
    if (!name.empty()) return create_new_file(name);
  }
  if (file_name == nullptr || creation_disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string name = narrow(file_name, std::wcslen(file_name));
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // O_PATH needs no read or write permission on the object and still allows fstat, which is enough
  // for attributes and for the identity check before a rename.
  int flags = O_PATH | O_CLOEXEC;
  // Together with O_PATH this opens the link itself; without O_PATH the open would fail on a link.
  if (flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT) flags |= O_NOFOLLOW;
  const int fd = ::open(name.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    std::error_code ignored;
    const bool parent_missing =
        err == ENOENT && !std::filesystem::exists(std::filesystem::path(name).parent_path(), ignored);
    standins::set_last_error_from_errno(err, {.parent_missing = parent_missing});
    return INVALID_HANDLE_VALUE;
  }
  struct stat info {};
  // A folder opens only when the caller asks with FILE_FLAG_BACKUP_SEMANTICS.
  if (::fstat(fd, &info) != 0 ||
      (S_ISDIR(info.st_mode) && !(flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS))) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Share modes are not kept, so an existing object that another opener will not share comes
  // from the fault point.
  if (desired_access & (GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES))
    if (const auto fault = standins::faults::hit(standins::faults::file_share, name)) {
      ::close(fd);
      SetLastError(fault->error_or(ERROR_SHARING_VIOLATION));
      return INVALID_HANDLE_VALUE;
    }
  try {
    return standins::handles::insert(std::make_unique<file_object>(fd, name));
  } catch (const std::exception&) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) noexcept {
  const file_object* object = standins::handles::find_as<file_object>(file);
  if (!object) return FALSE;
  if (information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat info {};
  // Asks the descriptor and not the name, so the answer describes the opened object even if the
  // name has since passed to another.
  if (::fstat(object->fd, &info) != 0) return fail_with_errno(errno);
  DWORD attributes = 0;
  if (S_ISLNK(info.st_mode)) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target {};
    // The descriptor holds the link, so its target has to be found by name. A dangling link just
    // goes without the directory attribute.
    if (::stat(object->name.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
      attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISDIR(info.st_mode)) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  }
  if (!(info.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  // FILE_ATTRIBUTE_NORMAL is valid only alone, so it is set when nothing else applies.
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  // Size and index are reported as two 32-bit halves: 5 GiB is 0x140000000, so the high half is 1
  // and the low half 0x40000000.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto index = static_cast<std::uint64_t>(info.st_ino);
  *information = {attributes,
                  to_filetime(info.st_ctim),
                  to_filetime(info.st_atim),
                  to_filetime(info.st_mtim),
                  static_cast<DWORD>(info.st_dev),
                  static_cast<DWORD>(size >> 32),
                  static_cast<DWORD>(size),
                  static_cast<DWORD>(info.st_nlink),
                  static_cast<DWORD>(index >> 32),
                  static_cast<DWORD>(index)};
  return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS information_class, void* information,
                                DWORD size) noexcept {
  const file_object* object = standins::handles::find_as<file_object>(file);
  if (!object) return FALSE;
  const auto* request = static_cast<const FILE_RENAME_INFO*>(information);
  // The order of these tests matters: the buffer must be known to reach FileName before the fields
  // in front of it are read, and the name's length is read before the buffer is checked to hold
  // it. That length is in bytes, so five characters of four bytes each give 20.
  if (information_class != FileRenameInfo || request == nullptr ||
      size < offsetof(FILE_RENAME_INFO, FileName) || request->RootDirectory != nullptr ||
      request->FileNameLength % sizeof(wchar_t) != 0 ||
      size < offsetof(FILE_RENAME_INFO, FileName) + request->FileNameLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string target = narrow(request->FileName, request->FileNameLength / sizeof(wchar_t));
  if (target.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Rename from the parent folder, and only while the name still names the opened object.
  const std::filesystem::path& name = object->name;
  // Holding the folder open makes the check and the rename act in the same folder, even if its
  // path changes between them. A bare name has no parent part and uses the current folder.
  const int parent =
      ::open(name.has_parent_path() ? name.parent_path().c_str() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return fail_with_errno(errno);
  struct stat opened {
  }, named{};
  // Device and inode together identify an object. A handle opened through a link holds the target
  // while the name gives the link, so the two differ and the rename is refused.
  if (::fstat(object->fd, &opened) != 0 ||
      ::fstatat(parent, name.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    ::close(parent);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (const auto fault = standins::faults::hit(standins::faults::file_rename, name.native(), target)) {
    ::close(parent);
    SetLastError(fault->error_or(ERROR_SHARING_VIOLATION));
    return FALSE;
  }
  // RENAME_NOREPLACE has the kernel refuse an existing target as part of the rename, which leaves
  // no gap between looking and moving.
  const unsigned flags = request->ReplaceIfExists ? 0u : RENAME_NOREPLACE;
  const int result = ::renameat2(parent, name.filename().c_str(), AT_FDCWD, target.c_str(), flags);
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(parent);
  if (result != 0) {
    SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS : standins::windows_error_from_errno(err));
    return FALSE;
  }
  return TRUE;
}

}  // namespace win

namespace standins::files {

// Gives -1 when no file object is found for the handle, which callers must test before using the
// result.
int descriptor_of(win::HANDLE file) noexcept {
  const auto* object = handles::find_as<win::file_object>(file);
  return object ? object->fd : -1;
}

}  // namespace standins::files
