#include "platform/registry/registry.h"

#include <optional>
#include <vector>

#include "logging/log.h"
#include "platform/registry/registry_roots.h"
#include "platform/text_conversion.h"
#include "win/last_error.h"

namespace norv::util::registry {
namespace {

using norv::util::platform::utf8_to_wide;
using norv::util::platform::wide_to_utf8;

// Room for 259 UTF-16 units and a terminator, the first try of a string read.
constexpr win::DWORD kFirstStringBytes = 520;

// Windows' "no mapping for the Unicode character" (ERROR_NO_UNICODE_TRANSLATION), the answer when
// a key path, value name or text is not valid UTF-8.
constexpr win::LONG kNotUnicode = 1113;

// `text` as wide text, or nothing when it is not valid UTF-8. The strict conversion answers
// invalid text with the empty string, which would name the hive's root or the default value:
// so a failed conversion must fail the operation, never retarget it.
std::optional<std::wstring> to_wide(const std::string& text) {
  std::wstring wide = utf8_to_wide(text);
  if (wide.empty() && !text.empty()) {
    win::SetLastError(static_cast<win::DWORD>(kNotUnicode));
    return std::nullopt;
  }
  return wide;
}

// The key below the root for a subkey text: one backslash between the parts, as a path join.
std::string join_key(const std::string& subkey, const std::string& name) {
  if (subkey.empty()) return name;
  if (name.empty() || subkey.back() == '\\') return subkey + name;
  return subkey + "\\" + name;
}

// Split, then open with `access`; null when the path has no root or the key does not open.
win::HKEY open_key(const std::string& path, win::REGSAM access) {
  std::string subkey;
  const win::HKEY root = split_registry_path(path, &subkey);
  if (root == nullptr) return nullptr;
  const auto wide_subkey = to_wide(subkey);
  if (!wide_subkey) return nullptr;
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(root, wide_subkey->c_str(), 0, access, &key) != win::ERROR_SUCCESS) return nullptr;
  return key;
}

// Opens the key for writing values, creating it first when asked. Logs and answers null when
// the key is not open at the end.
win::HKEY open_for_writing(const std::string& path, bool create_key) {
  std::string subkey;
  const win::HKEY root = split_registry_path(path, &subkey);
  if (root == nullptr) {
    NORV_LOG_ERROR("No registry root in the path %s\n", path.c_str());
    return nullptr;
  }
  const auto wide_subkey = to_wide(subkey);
  win::HKEY key = nullptr;
  win::LONG rc = kNotUnicode;
  if (wide_subkey) {
    rc = win::RegOpenKeyExW(root, wide_subkey->c_str(), 0, win::KEY_SET_VALUE, &key);
    if (rc != win::ERROR_SUCCESS && create_key) {
      win::HKEY created = nullptr;
      if (win::RegCreateKeyW(root, wide_subkey->c_str(), &created) == win::ERROR_SUCCESS)
        win::RegCloseKey(created);
      rc = win::RegOpenKeyExW(root, wide_subkey->c_str(), 0, win::KEY_SET_VALUE, &key);
    }
  }
  if (rc != win::ERROR_SUCCESS) {
    NORV_LOG_ERROR("Failed to open registry subkey %s (ret val %d). GLE: %d\n", subkey.c_str(), rc,
                   static_cast<int>(win::GetLastError()));
    return nullptr;
  }
  return key;
}

// Writes one value; `data` is null when the value's text could not be converted.
bool set_value(const std::string& path, const std::string& name, win::DWORD type, const void* data,
               win::DWORD size, bool create_key) {
  const win::HKEY key = open_for_writing(path, create_key);
  if (key == nullptr) return false;
  const auto wide_name = to_wide(name);
  win::LONG rc = kNotUnicode;
  if (wide_name && data) {
    rc = win::RegSetKeyValueW(key, nullptr, wide_name->c_str(), type, data, size);
  } else {
    win::SetLastError(static_cast<win::DWORD>(kNotUnicode));
  }
  win::RegCloseKey(key);
  if (rc != win::ERROR_SUCCESS) {
    std::string subkey;
    split_registry_path(path, &subkey);
    NORV_LOG_ERROR("Failed to set registry subkey %s (ret val %d). GLE: %d\n", subkey.c_str(), rc,
                   static_cast<int>(win::GetLastError()));
    return false;
  }
  return true;
}

}  // namespace

win::HKEY split_registry_path(const std::string& path, std::string* subkey) {
  const win::HKEY root = norv::platform::registry_detail::find_root(path, "");
  if (root != nullptr && subkey != nullptr)
    norv::platform::registry_detail::subkey_after_first_backslash(path, *subkey);
  return root;
}

bool create_registry_key(const std::string& path, const std::string& name) {
  std::string subkey;
  const win::HKEY root = split_registry_path(path, &subkey);
  const std::string key_text = join_key(subkey, name);
  if (root == nullptr) {
    NORV_LOG_ERROR("Failed to create key %s: no registry root in the path %s\n", key_text.c_str(),
                   path.c_str());
    return false;
  }
  win::HKEY key = nullptr;
  const auto wide_key = to_wide(key_text);
  const win::LONG rc = wide_key ? win::RegCreateKeyW(root, wide_key->c_str(), &key) : kNotUnicode;
  if (rc != win::ERROR_SUCCESS) {
    NORV_LOG_ERROR("Failed to create key %s (ret val %d). GLE: %d\n", key_text.c_str(), rc,
                   static_cast<int>(win::GetLastError()));
    return false;
  }
  win::RegCloseKey(key);
  return true;
}

bool get_registry_dword(const std::string& path, const std::string& name, std::uint32_t view_flags,
                        std::uint32_t& value) {
  const auto wide_name = to_wide(name);
  if (!wide_name) return false;
  const win::HKEY key = open_key(path, win::KEY_READ | view_flags);
  if (key == nullptr) return false;
  win::DWORD type = win::REG_NONE;
  win::DWORD number = 0;
  win::DWORD size = sizeof number;
  const win::LONG rc = win::RegQueryValueExW(key, wide_name->c_str(), nullptr, &type,
                                             reinterpret_cast<win::BYTE*>(&number), &size);
  win::RegCloseKey(key);
  if (rc != win::ERROR_SUCCESS || type != win::REG_DWORD || size != sizeof number) return false;
  value = number;
  return true;
}

std::string get_registry_string(const std::string& path, const std::string& name, std::uint32_t view_flags) {
  const auto name_text = to_wide(name);
  if (!name_text) return {};
  const std::wstring& wide_name = *name_text;
  const win::HKEY key = open_key(path, win::KEY_READ | view_flags);
  if (key == nullptr) return {};
  win::DWORD type = win::REG_NONE;
  win::DWORD size = kFirstStringBytes;
  std::vector<wchar_t> buffer(size / 2 + 1, L'\0');
  win::LONG rc = win::RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, buffer.data(), &size);
  if (rc == win::ERROR_MORE_DATA) {
    // A longer value: one more try with the size the registry reported.
    buffer.assign(size / 2 + 1, L'\0');
    rc = win::RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, buffer.data(), &size);
  }
  win::RegCloseKey(key);
  if (rc != win::ERROR_SUCCESS || (type != win::REG_SZ && type != win::REG_EXPAND_SZ)) return {};
  return wide_to_utf8(buffer.data());
}

bool set_registry_dword(const std::string& path, const std::string& name, std::uint32_t value,
                        bool create_key) {
  return set_value(path, name, win::REG_DWORD, &value, sizeof value, create_key);
}

bool set_registry_string(const std::string& path, const std::string& name, const std::string& value,
                         bool create_key) {
  const auto wide = to_wide(value);
  return set_value(path, name, win::REG_SZ, wide ? wide->c_str() : nullptr,
                   wide ? standins::reg_sz_bytes(*wide) : 0, create_key);
}

void delete_registry_value(const std::string& path, const std::string& name) {
  const auto wide_name = to_wide(name);
  if (!wide_name) return;
  const win::HKEY key = open_key(path, win::KEY_WRITE);
  if (key == nullptr) return;
  win::RegDeleteValueW(key, wide_name->c_str());
  win::RegCloseKey(key);
}

}  // namespace norv::util::registry
