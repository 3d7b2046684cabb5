/*
 * Moves a file only after its root, source and target have been checked. The root and then the
 * source are opened as handles by one helper that turns links away, the canonical target is
 * compared with the canonical root as text, and Windows is asked to rename the object behind the
 * source handle. Both handles stay held until that call returns, so the object examined is the
 * object moved. Each failure leaves by exception, and the handle wrapper closes what is open by
 * then.
 */
#include "platform/rename_within_root.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/operations.h"
#include "standins/windows_error.h"
#include "win/files.h"
#include "win/last_error.h"

namespace norv::util::platform {
namespace {

namespace fs = norv::filesystem;

// FILE_SHARE_DELETE is absent, so while these handles are held Windows refuses other opens that
// ask for delete access, and the root and source cannot be renamed or deleted through them.
constexpr win::DWORD kShareReadWrite = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;
// Backup semantics lets CreateFileW open a directory such as the root. The reparse flag opens a
// link itself; without it the attribute test in open_examined would see the link's destination.
constexpr win::DWORD kExamineFlags = win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT;

// Closes a handle when the scope ends, also when an exception leaves it.
class scoped_handle {
 public:
  explicit scoped_handle(win::HANDLE handle) noexcept : handle_(handle) {}
  ~scoped_handle() {
    if (valid()) win::CloseHandle(handle_);
  }
  // The moved-from wrapper gets the invalid value, so its destructor closes nothing and the handle
  // keeps one owner.
  scoped_handle(scoped_handle&& other) noexcept
      : handle_(std::exchange(other.handle_, win::INVALID_HANDLE_VALUE)) {}
  scoped_handle(const scoped_handle&) = delete;
  scoped_handle& operator=(const scoped_handle&) = delete;
  win::HANDLE get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != win::INVALID_HANDLE_VALUE && handle_ != nullptr; }
  void close() noexcept {
    if (valid()) win::CloseHandle(handle_);
    handle_ = win::INVALID_HANDLE_VALUE;
  }

 private:
  win::HANDLE handle_;
};

std::error_code last_windows_error() { return standins::make_windows_error(win::GetLastError()); }

[[noreturn]] void fail(const char* message, const fs::path& path1, const fs::path& path2,
                       std::error_code code) {
  throw fs::filesystem_error(message, path1, path2, code);
}

// Opens `p` on the object itself and refuses a link.
scoped_handle open_examined(const fs::path& p, win::DWORD access, const char* open_message,
                            const char* link_message) {
  scoped_handle handle(win::CreateFileW(p.wstring().c_str(), access, kShareReadWrite, nullptr,
                                        win::OPEN_EXISTING, kExamineFlags, nullptr));
  if (!handle.valid()) fail(open_message, p, fs::path(), last_windows_error());
  win::BY_HANDLE_FILE_INFORMATION info{};
  if (!win::GetFileInformationByHandle(handle.get(), &info))
    fail("Failed to get file information", p, fs::path(), last_windows_error());
  if (info.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT)
    fail(link_message, p, fs::path(), std::make_error_code(std::errc::operation_not_permitted));
  return handle;
}

// Compares text only, so both paths must be canonical already and the root not empty. With root
// C:/a, C:/a/t passes, C:/ab/t fails because 'b' follows the prefix, and C:/a fails for equal
// length. A root like C:/ ends in the separator itself, so the next character is not tested.
bool lies_inside(const std::string& target, const std::string& root) {
  if (target.compare(0, root.size(), root) != 0 || target.size() == root.size()) return false;
  return root.back() == '/' || target[root.size()] == '/';
}

}  // namespace

void rename_within_root(const fs::path& source, const fs::path& target, const fs::path& root,
                        bool replace_existing) {
  if (source.empty() || target.empty() || root.empty())
    fail("Paths cannot be empty", source, target, std::make_error_code(std::errc::invalid_argument));

  scoped_handle root_handle = open_examined(root, win::FILE_LIST_DIRECTORY, "Cannot open root path",
                                            "Rejected: symlink/junction root path");
  scoped_handle source_handle =
      open_examined(source, win::GENERIC_READ | win::GENERIC_WRITE | win::DELETE | win::FILE_WRITE_ATTRIBUTES,
                    "Cannot open source", "Rejected: symlink/junction");

  const fs::path canonical_root = fs::canonical(root);
  const fs::path canonical_target = fs::weakly_canonical(target);
  if (!lies_inside(canonical_target.string(), canonical_root.string()))
    fail("Out of root path", canonical_root, canonical_target,
         std::make_error_code(std::errc::operation_not_permitted));

  const std::wstring name = target.wstring();
  // The structure ends in a name of variable length, so the buffer is the offset of FileName plus
  // the name's bytes: 10 characters of 2 bytes add 20.
  std::vector<std::byte> request_bytes(offsetof(win::FILE_RENAME_INFO, FileName) +
                                       name.size() * sizeof(wchar_t));
  auto* request = reinterpret_cast<win::FILE_RENAME_INFO*>(request_bytes.data());
  request->ReplaceIfExists = replace_existing ? 1 : 0;
  request->RootDirectory = nullptr;
  request->FileNameLength = static_cast<win::DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(request->FileName, name.data(), request->FileNameLength);

  const bool renamed = win::SetFileInformationByHandle(source_handle.get(), win::FileRenameInfo, request,
                                                       static_cast<win::DWORD>(request_bytes.size()));
  // Read before the handles are closed, because CloseHandle can change the thread's last error.
  // After a successful rename the value goes unused.
  const std::error_code error = last_windows_error();
  source_handle.close();
  root_handle.close();
  if (!renamed) fail("Rename failed", source, target, error);
}

}  // namespace norv::util::platform
