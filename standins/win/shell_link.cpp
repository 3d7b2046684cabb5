#include "win/shell_link.h"

#include <cerrno>
#include <cwchar>
#include <fstream>
#include <string>
#include <string_view>

#include "standins/file_bytes.h"
#include "standins/path_text.h"
#include "standins/utf.h"
#include "standins/windows_error.h"
#include "win/known_folders.h"

namespace win {
namespace {

std::string utf8_of(LPCWSTR text) {
  return text ? standins::utf::to_utf8(text).value_or(std::string()) : std::string();
}

constexpr std::string_view kHeader = "[NorvShellLink]";
constexpr std::size_t kMaxLinkBytes = 64 * 1024;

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
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// One object behind all three interfaces, counted once.
class ShellLink final : public IShellLinkW, public IPropertyStore, public IPersistFile {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_INVALIDARG;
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
    ++references_;
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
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
    pending_app_id_ = utf8_of(value.pwszVal);
    return S_OK;
  }
  HRESULT Commit() override {
    app_id_ = pending_app_id_;
    return S_OK;
  }

  HRESULT Save(LPCWSTR file, BOOL /*remember*/) override {
    const std::string path = utf8_of(file);
    if (path.empty()) return E_INVALIDARG;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return HRESULT_FROM_WIN32(standins::windows_error_from_errno(errno, {false, true}));
    out << "[NorvShellLink]\nTarget=" << target_ << "\nWorkingDirectory=" << working_directory_
        << "\nAppUserModelID=" << app_id_ << "\n";
    out.close();
    return out ? S_OK : E_FAIL;
  }

  HRESULT Load(LPCWSTR file, DWORD /*mode*/) override {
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
      const auto equals = line.find('=');
      if (equals == std::string_view::npos) return;
      const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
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
    file[0] = L'\0';
    if (!loaded_) return fail_with(ERROR_INVALID_FUNCTION, E_FAIL);
    const auto wide = standins::utf::to_wide(target_);
    if (!wide || wide->empty()) return S_FALSE;
    if (standins::utf::utf16_units(*wide) >= static_cast<std::size_t>(size))
      return fail_with(ERROR_INSUFFICIENT_BUFFER, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    std::wmemcpy(file, wide->c_str(), wide->size() + 1);
    return S_OK;
  }

 private:
  ~ShellLink() = default;

  ULONG references_ = 1;
  bool loaded_ = false;
  std::string target_, working_directory_, app_id_, pending_app_id_;
};

}  // namespace

HRESULT create_shell_link(REFIID iid, void** object) {
  auto* link = new ShellLink();
  const HRESULT hr = link->QueryInterface(iid, object);
  link->Release();
  return hr;
}

HRESULT PropVariantClear(PROPVARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
  value->vt = VT_EMPTY;
  value->pwszVal = nullptr;
  return S_OK;
}

}  // namespace win
