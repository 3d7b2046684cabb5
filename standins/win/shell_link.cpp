#include "win/shell_link.h"

#include <cerrno>
#include <fstream>
#include <string>

#include "standins/utf.h"
#include "standins/windows_error.h"
#include "win/known_folders.h"

namespace win {
namespace {

std::string utf8_of(LPCWSTR text) {
  return text ? standins::utf::to_utf8(text).value_or(std::string()) : std::string();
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

 private:
  ~ShellLink() = default;

  ULONG references_ = 1;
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
