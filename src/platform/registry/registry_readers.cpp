#include "platform/registry/registry_readers.h"

#include <cwchar>
#include <vector>

#include "foundation/strings/code_converter.h"
#include "platform/registry/registry_roots.h"

namespace norv::platform {
namespace {

constexpr const char* kInvalidPath = "Invalid registry path";
constexpr const char* kOpenFailed = "Failed to open registry key";
constexpr const char* kReadFailed = "Failed to retrieve registry value";

// Room for 260 UTF-16 units, the first try of a string read.
constexpr win::DWORD kFirstStringBytes = 520;

// Windows' "no mapping for the Unicode character" (ERROR_NO_UNICODE_TRANSLATION).
constexpr std::uint32_t kNotUnicode = 1113;

// Opens the key of `path` for reading in the given view, or says why it could not. A subkey that
// is not valid UTF-8 converts to the empty text, which would open the hive's root: it cannot be
// opened instead.
utils::Expected<win::HKEY> open_for_reading(const std::string& path, std::uint32_t view_flags) {
  std::wstring subkey;
  const win::HKEY root = splitRegistryPath(path, &subkey);
  if (root == nullptr) return utils::Unexpected(kInvalidPath, 0);
  std::string subkey_text;
  if (subkey.empty() && registry_detail::subkey_after_first_backslash(path, subkey_text) &&
      !subkey_text.empty())
    return utils::Unexpected(kOpenFailed, kNotUnicode);
  win::HKEY key = nullptr;
  const win::LONG rc = win::RegOpenKeyExW(root, subkey.c_str(), 0, win::KEY_READ | view_flags, &key);
  if (rc != win::ERROR_SUCCESS) return utils::Unexpected(kOpenFailed, static_cast<std::uint32_t>(rc));
  return key;
}

}  // namespace

win::HKEY splitRegistryPath(const std::string& path, std::wstring* subkey) {
  const win::HKEY root = registry_detail::find_root(path, "\\");
  std::string text;
  if (root != nullptr && subkey != nullptr && registry_detail::subkey_after_first_backslash(path, text))
    *subkey = utils::string::ToUtf16(text);
  return root;
}

utils::Expected<std::uint32_t> readRegistryDword(const std::string& path, const std::wstring& name,
                                                 std::uint32_t view_flags) {
  auto key = open_for_reading(path, view_flags);
  if (!key) return key.GetError();
  win::DWORD number = 0;
  win::DWORD size = sizeof number;
  const win::LONG rc =
      win::RegGetValueW(key.Value(), nullptr, name.c_str(), win::RRF_RT_REG_DWORD, nullptr, &number, &size);
  win::RegCloseKey(key.Value());
  if (rc != win::ERROR_SUCCESS) return utils::Unexpected(kReadFailed, static_cast<std::uint32_t>(rc));
  return number;
}

utils::Expected<std::string> readRegistryString(const std::string& path, const std::wstring& name,
                                                std::uint32_t view_flags) {
  auto key = open_for_reading(path, view_flags);
  if (!key) return key.GetError();
  constexpr win::DWORD kStringTypes = win::RRF_RT_REG_SZ | win::RRF_RT_REG_EXPAND_SZ | win::RRF_NOEXPAND;
  win::DWORD size = kFirstStringBytes;
  std::vector<wchar_t> buffer(size / 2, L'\0');
  win::LONG rc =
      win::RegGetValueW(key.Value(), nullptr, name.c_str(), kStringTypes, nullptr, buffer.data(), &size);
  if (rc == win::ERROR_MORE_DATA) {
    buffer.assign(size / 2, L'\0');
    rc = win::RegGetValueW(key.Value(), nullptr, name.c_str(), kStringTypes, nullptr, buffer.data(), &size);
  }
  win::RegCloseKey(key.Value());
  if (rc != win::ERROR_SUCCESS) return utils::Unexpected(kReadFailed, static_cast<std::uint32_t>(rc));
  // The reported size counts the terminating NUL; characters above U+FFFF take two UTF-16
  // units but one wide character, so the text ends at its NUL within that many units.
  const std::size_t units = size / 2 > 0 ? size / 2 - 1 : 0;
  return utils::string::ToUtf8(std::wstring(buffer.data(), wcsnlen(buffer.data(), units)));
}

}  // namespace norv::platform
