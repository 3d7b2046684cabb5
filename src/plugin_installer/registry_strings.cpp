// The registry-string utilities of QLTU_Utility, over fixed buffers of 260 UTF-16 units (or 260
// bytes for binary data), as the values they serve are short paths and version texts.
#include <string>

#include "logging/log.h"
#include "plugin_installer/qltu_utility.h"
#include "standins/utf.h"
#include "win/registry.h"

namespace {

constexpr win::DWORD kBufferUnits = 260;
constexpr win::REGSAM kReadWrite = 0x2001F;

// Closes the key when it goes out of scope.
class OpenKey {
 public:
  OpenKey(win::HKEY root, const std::wstring& sub_key, win::REGSAM access) {
    if (win::RegOpenKeyExW(root, sub_key.c_str(), 0, access, &key_) != win::ERROR_SUCCESS) key_ = nullptr;
  }
  ~OpenKey() {
    if (key_ != nullptr) win::RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  win::HKEY get() const { return key_; }

 private:
  win::HKEY key_ = nullptr;
};

}  // namespace

std::wstring ReadRegistryString(win::HKEY root, const std::wstring& sub_key, const std::wstring& value_name) {
  NORV_LOG_INFO("ReadRegistryString()\n");
  std::wstring result;
  const OpenKey key(root, sub_key, win::KEY_READ);
  if (!key) return result;
  wchar_t buffer[kBufferUnits] = {};
  win::DWORD size = sizeof(char16_t) * kBufferUnits;
  if (win::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, nullptr, buffer, &size) ==
          win::ERROR_SUCCESS &&
      size > 0) {
    // The text read, up to its first NUL and never beyond the data returned.
    const std::wstring_view data(buffer, kBufferUnits);
    std::wstring_view text = data.substr(0, data.find(L'\0'));
    while (standins::utf::utf16_units(text) * sizeof(char16_t) > size) text.remove_suffix(1);
    result.assign(text);
  }
  return result;
}

bool WriteRegistryString(win::HKEY root, const std::wstring& sub_key, const std::wstring& value_name,
                         const std::wstring& value) {
  NORV_LOG_INFO("WriteRegistryString()\n");
  const OpenKey key(root, sub_key, kReadWrite);
  if (!key) return false;
  return win::RegSetValueExW(key.get(), value_name.c_str(), 0, win::REG_SZ, value.c_str(),
                             standins::reg_sz_bytes(value)) == win::ERROR_SUCCESS;
}

bool DeleteRegistryValue(win::HKEY root, const std::wstring& sub_key, const std::wstring& value_name,
                         int is_binary) {
  NORV_LOG_INFO("DeleteRegistryValue()\n");
  const OpenKey key(root, sub_key, kReadWrite);
  if (!key) return false;
  win::LONG found;
  if (is_binary) {
    win::BYTE buffer[kBufferUnits] = {};
    win::DWORD size = kBufferUnits;
    found = win::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, nullptr, buffer, &size);
  } else {
    wchar_t buffer[kBufferUnits] = {};
    win::DWORD size = sizeof(char16_t) * kBufferUnits;
    found = win::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, nullptr, buffer, &size);
  }
  if (found != win::ERROR_SUCCESS) return true;  // absent, or too large to read: left alone
  return win::RegDeleteValueW(key.get(), value_name.c_str()) == win::ERROR_SUCCESS;
}
