/*
 * Implements shortcut objects that keep their target, working directory and application id in a
 * small text file. Setters fill the object, Commit makes a pending id the current one, and Save
 * writes the text; Load reads such a file back and is what makes Resolve and GetPath work. One
 * reference count covers all interfaces of an object, and create_shell_link hands out the first
 * reference.
 */
#include "win/shell_link.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cwchar>
#include <filesystem>
#include <string>
#include <string_view>

#include "standins/file_bytes.h"
#include "standins/path_text.h"
#include "standins/replace_file.h"
#include "standins/unique_fd.h"
#include "standins/utf.h"
#include "standins/windows_error.h"
#include "win/known_folders.h"

namespace win {
namespace {

// Null and text that cannot be converted both become an empty string, so callers that must tell
// null apart check it first.
std::string utf8_of(LPCWSTR text) {
  return text ? standins::utf::to_utf8(text).value_or(std::string()) : std::string();
}

constexpr std::string_view kHeader = "[NorvShellLink]";
constexpr std::size_t kMaxLinkBytes = 64 * 1024;
// Shortcuts are read by every account.
constexpr mode_t kLinkFileMode = 0644;

// Sets both forms of the error, for callers that read the last error and for those that read the
// HRESULT.
HRESULT fail_with(DWORD error, HRESULT hr) {
  SetLastError(error);
  return hr;
}

// The lines of `text` without their line ends (LF or CR LF).
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    // Text without a final newline ends here. With one, the loop condition ends it, so "a\n" gives
    // one line and no empty second one.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// One object behind all three interfaces, counted once.
class ShellLink final : public IShellLinkW, public IPropertyStore, public IPersistFile {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_INVALIDARG;
    // IUnknown is answered with the IShellLinkW pointer each time, because COM compares that
    // pointer to tell whether two interfaces belong to one object.
    if (iid == IID_IUnknown || iid == IID_IShellLinkW)
      *object = static_cast<IShellLinkW*>(this);
    else if (iid == IID_IPropertyStore)
      *object = static_cast<IPropertyStore*>(this);
    else if (iid == IID_IPersistFile)
      *object = static_cast<IPersistFile*>(this);
    else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    // The returned pointer carries its own reference, which the caller must release.
    ++references_;
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The count is copied first, as the member no longer exists after the delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT SetPath(LPCWSTR file) override {
    if (file == nullptr) return E_INVALIDARG;
    target_ = utf8_of(file);
    return S_OK;
  }
  HRESULT SetWorkingDirectory(LPCWSTR folder) override {
    if (folder == nullptr) return E_INVALIDARG;
    working_directory_ = utf8_of(folder);
    return S_OK;
  }

  HRESULT SetValue(const PROPERTYKEY& key, const PROPVARIANT& value) override {
    if (!(key == PKEY_AppUserModel_ID) || value.vt != VT_LPWSTR || value.pwszVal == nullptr)
      return E_INVALIDARG;
    // The text is copied, so the caller may clear its variant at once. Save ignores the value
    // until Commit has run.
    pending_app_id_ = utf8_of(value.pwszVal);
    return S_OK;
  }
  HRESULT Commit() override {
    app_id_ = pending_app_id_;
    return S_OK;
  }

  // The link file is put in place whole through its folder (standins/replace_file.h): a link
  // that another account put at its name, or at the folder's, is never followed. Shortcuts lie
  // in folders every user sees, some of which other accounts may write.
  HRESULT Save(LPCWSTR file, BOOL /*remember*/) override {
    const std::filesystem::path path(utf8_of(file));
    const std::string name = path.filename().string();
    if (name.empty()) return E_INVALIDARG;
    // A bare file name has no parent, so the current folder is opened instead.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const standins::unique_fd folder_fd(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int error =
        folder_fd.valid() ? standins::replace_file_at(folder_fd.get(), name, text(), kLinkFileMode) : errno;
    if (error != 0) return HRESULT_FROM_WIN32(standins::windows_error_from_errno(error, {false, true}));
    return S_OK;
  }

  HRESULT Load(LPCWSTR file, DWORD /*mode*/) override {
    // Everything loaded earlier is dropped before the file is read, so after a failed load Resolve
    // and GetPath fail instead of answering with old data.
    loaded_ = false;
    target_.clear();
    working_directory_.clear();
    app_id_.clear();
    const std::string path = utf8_of(file);
    if (path.empty()) return fail_with(ERROR_INVALID_PARAMETER, E_INVALIDARG);
    std::string text;
    if (!standins::read_file_bytes(path, kMaxLinkBytes, text) && errno != EFBIG) {
      const DWORD error = standins::windows_error_from_errno(errno);
      return fail_with(error, HRESULT_FROM_WIN32(error));
    }
    if (text.empty() || !text.starts_with(kHeader)) return fail_with(ERROR_INVALID_DATA, E_FAIL);

    bool header = true;
    for_each_line(text, [&](std::string_view line) {
      if (header) {
        header = false;
        return;
      }
      // Only the first equals sign splits, so a value may contain more of them. Lines without one
      // and unknown keys are skipped, and a repeated key takes its last value.
      const auto equals = line.find('=');
      if (equals == std::string_view::npos) return;
      const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
      // Both paths are translated from Windows form, so GetPath returns the translated path; the
      // application id is kept as written.
      if (key == "Target") target_ = standins::path::from_windows(value).string();
      if (key == "WorkingDirectory") working_directory_ = standins::path::from_windows(value).string();
      if (key == "AppUserModelID") app_id_ = value;
    });
    loaded_ = true;
    return S_OK;
  }

  HRESULT Resolve(HWND /*window*/, DWORD /*flags*/) override {
    return loaded_ ? S_OK : fail_with(ERROR_INVALID_FUNCTION, E_FAIL);
  }

  HRESULT GetPath(LPWSTR file, int size, WIN32_FIND_DATAW* /*find_data*/, DWORD /*flags*/) override {
    if (file == nullptr || size <= 0) return fail_with(ERROR_INVALID_PARAMETER, E_INVALIDARG);
    // Cleared early, so the failures below leave the caller an empty string.
    file[0] = L'\0';
    if (!loaded_) return fail_with(ERROR_INVALID_FUNCTION, E_FAIL);
    const auto wide = standins::utf::to_wide(target_);
    if (!wide || wide->empty()) return S_FALSE;
    // Equal is too small as well, because the NUL needs room: a path of 5 units requires a size of
    // 6.
    if (standins::utf::utf16_units(*wide) >= static_cast<std::size_t>(size))
      return fail_with(ERROR_INSUFFICIENT_BUFFER, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    std::wmemcpy(file, wide->c_str(), wide->size() + 1);
    return S_OK;
  }

 private:
  // Private, so an object can end only through Release and not on the stack or by an outside
  // delete.
  ~ShellLink() = default;

  // Builds the format that Load parses, with the header as the first line.
  std::string text() const {
    std::string text(kHeader);
    text.append("\nTarget=").append(target_);
    text.append("\nWorkingDirectory=").append(working_directory_);
    text.append("\nAppUserModelID=").append(app_id_).append("\n");
    return text;
  }

  ULONG references_ = 1;
  bool loaded_ = false;
  std::string target_, working_directory_, app_id_, pending_app_id_;
};

}  // namespace

HRESULT create_shell_link(REFIID iid, void** object) {
  auto* link = new ShellLink();
  const HRESULT hr = link->QueryInterface(iid, object);
  // Drops the creation reference. After a successful query the count goes from 2 to 1 and the
  // caller owns the object; after a failed one it reaches 0 and the object is deleted.
  link->Release();
  return hr;
}

HRESULT PropVariantClear(PROPVARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
  // Resetting the type and pointer makes a second clear harmless, since the string is freed only
  // for VT_LPWSTR.
  value->vt = VT_EMPTY;
  value->pwszVal = nullptr;
  return S_OK;
}

}  // namespace win
