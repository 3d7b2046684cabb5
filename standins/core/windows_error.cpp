/*
 * Translates errno values to Windows error codes, and those codes to texts and portable
 * conditions. A failed system call's errno goes through windows_error_from_errno, where a context
 * settles the ambiguous values, and set_last_error_from_errno also stores the outcome as the last
 * error. Codes wrapped in a std::error_code with windows_category take their message from the same
 * table as windows_error_text.
 */
#include "standins/windows_error.h"

#include <cerrno>
#include <string>

#include "win/last_error.h"

namespace standins {
namespace {

// `text` views a string literal, so a view returned from the table stays valid for the whole run.
struct ErrorText {
  win::DWORD code;
  std::string_view text;
};

// The lookup scans from the top and takes the first match, so a second entry for a code would
// never be found. The ascending order is for readers only. Texts are returned unformatted: the %1
// of code 193 stays in the message.
constexpr ErrorText kTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {32, "The process cannot access the file because it is being used by another process."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {206, "The filename or extension is too long."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {288, "Attempt to release mutex not owned by caller."},
    {487, "Attempt to access invalid address."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1056, "An instance of the service is already running."},
    {1060, "The specified service does not exist as an installed service."},
    {1067, "The process terminated unexpectedly."},
    {1073, "The specified service already exists."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1150, "The specified program requires a newer version of Windows."},
    {1168, "Element not found."},
    {1287, "Insufficient information exists to identify the cause of failure."},
    {1300, "Not all privileges or groups referenced are assigned to the caller."},
    {1314, "A required privilege is not held by the client."},
    {1332, "No mapping between account names and security IDs was done."},
    {1460, "This operation returned because the timeout period expired."},
    {1630, "Data of this type is not supported."},
    {1812, "The specified image file did not contain a resource section."},
};

class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }

  std::string message(int condition) const override {
    // std::error_code holds an int, so a code above 0x7FFFFFFF arrives negative and the cast
    // restores it. 0x800700B7 arrives as -2147024713; it is not in the table, and the fallback
    // prints that signed number.
    const auto text = windows_error_text(static_cast<win::DWORD>(condition));
    if (!text.empty()) return std::string(text);
    return "Unknown error " + std::to_string(condition);
  }

  // Lets callers compare an error code with std::errc values. Several codes share a condition: 2
  // and 3 both equal no_such_file_or_directory, so code that must tell a missing file from a
  // missing path has to compare the raw value.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<win::DWORD>(code)) {
      case win::ERROR_FILE_NOT_FOUND:
      case win::ERROR_PATH_NOT_FOUND:
        return std::errc::no_such_file_or_directory;
      case win::ERROR_ACCESS_DENIED:
        return std::errc::permission_denied;
      case win::ERROR_ALREADY_EXISTS:
      case win::ERROR_FILE_EXISTS:
        return std::errc::file_exists;
      case win::ERROR_DIR_NOT_EMPTY:
        return std::errc::directory_not_empty;
      case win::ERROR_NOT_ENOUGH_MEMORY:
      case win::ERROR_OUTOFMEMORY:
        return std::errc::not_enough_memory;
      case win::ERROR_INVALID_PARAMETER:
        return std::errc::invalid_argument;
      default:
        // Codes without a portable counterpart stay in this category and match no std::errc value.
        return {code, *this};
    }
  }
};

}  // namespace

const std::error_category& windows_category() noexcept {
  // Categories are compared by address, so all error codes must share this one object. It is built
  // on first use, which the language makes thread-safe.
  static const WindowsCategory category;
  return category;
}

std::string_view windows_error_text(win::DWORD error) noexcept {
  for (const auto& entry : kTexts) {
    if (entry.code == error) return entry.text;
  }
  // message() takes the empty view as the sign of an unknown code, so no table entry may have an
  // empty text.
  return {};
}

win::DWORD windows_error_from_errno(int err, errno_context context) noexcept {
  switch (err) {
    case 0: return win::ERROR_SUCCESS;
    // ENOENT does not say which part of the path is missing, but Windows has a code for each case,
    // so the caller has to supply that fact.
    case ENOENT: return context.parent_missing ? win::ERROR_PATH_NOT_FOUND : win::ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return win::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return win::ERROR_ACCESS_DENIED;
    // Creating a file that must be new reports 80, other collisions 183; errno has one value for
    // both.
    case EEXIST: return context.creating_new ? win::ERROR_FILE_EXISTS : win::ERROR_ALREADY_EXISTS;
    case ENOSPC: return win::ERROR_DISK_FULL;
    case EBUSY:
    case ETXTBSY: return win::ERROR_SHARING_VIOLATION;
    case ENOTEMPTY: return win::ERROR_DIR_NOT_EMPTY;
    case EINVAL: return win::ERROR_INVALID_PARAMETER;
    case ENOMEM: return win::ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return win::ERROR_FILENAME_EXCED_RANGE;
    case EPIPE:
    case ECONNRESET: return win::ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return win::ERROR_TIMEOUT;
    // Every errno not listed ends up here, so this code may only mean that there is no closer
    // match.
    default: return win::ERROR_INVALID_FUNCTION;
  }
}

// `err` comes in as an argument, so the caller should save errno before another call can change
// it. An `err` of 0 also stores ERROR_SUCCESS, replacing an earlier error.
win::DWORD set_last_error_from_errno(int err, errno_context context) noexcept {
  const auto error = windows_error_from_errno(err, context);
  win::SetLastError(error);
  return error;
}

}  // namespace standins
