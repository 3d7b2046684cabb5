#include "standins/registry_json.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "standins/utf.h"

namespace standins::registry_json {
namespace {

struct Hive {
  const char* short_name;
  const char* long_name;
  win::HKEY key;
};

const Hive kHives[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", win::HKEY_LOCAL_MACHINE},
    {"HKCU", "HKEY_CURRENT_USER", win::HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", win::HKEY_CLASSES_ROOT},
    {"HKU", "HKEY_USERS", win::HKEY_USERS},
};

std::wstring wide(const std::string& utf8) {
  auto text = utf::to_wide(utf8);
  if (!text) throw std::invalid_argument("not valid UTF-8: " + utf8);
  return *text;
}

std::string narrow(const std::wstring& text) { return utf::to_utf8(text).value_or(std::string()); }

std::string utf16le_of(const std::string& utf8) {
  return utf::to_utf16le(utf::to_utf16(wide(utf8)).value_or(std::u16string()));
}

std::string text_of(const std::string& utf16le) {
  auto units = utf::from_utf16le(utf16le.size() % 2 ? utf16le + '\0' : utf16le).value_or(std::u16string());
  return narrow(utf::from_utf16(units).value_or(std::wstring()));
}

template <typename Number>
std::string number_bytes(Number number) {
  std::string bytes(sizeof number, '\0');
  std::memcpy(bytes.data(), &number, sizeof number);
  return bytes;
}

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string bytes_of_hex(const std::string& hex) {
  if (hex.size() % 2) throw std::invalid_argument("odd hex length");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void export_key(win::HKEY key, const std::string& name, nlohmann::json& out) {
  auto& values = out[name] = nlohmann::json::object();
  std::vector<wchar_t> value_name(16384);
  for (win::DWORD i = 0;; ++i) {
    win::DWORD name_size = static_cast<win::DWORD>(value_name.size());
    win::DWORD type = 0, data_size = 0;
    if (win::RegEnumValueW(key, i, value_name.data(), &name_size, nullptr, &type, nullptr, &data_size) != 0)
      break;
    std::string data(data_size, '\0');
    name_size = static_cast<win::DWORD>(value_name.size());
    win::RegEnumValueW(key, i, value_name.data(), &name_size, nullptr, &type,
                       reinterpret_cast<win::BYTE*>(data.data()), &data_size);
    values[narrow(value_name.data())] = value_to_json(type, data);
  }
  wchar_t sub_key[256];
  for (win::DWORD i = 0;; ++i) {
    win::DWORD size = 256;
    if (win::RegEnumKeyExW(key, i, sub_key, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
    win::HKEY child = nullptr;
    if (win::RegOpenKeyExW(key, sub_key, 0, win::KEY_READ, &child) != 0) continue;
    export_key(child, name + "\\" + narrow(sub_key), out);
    win::RegCloseKey(child);
  }
}

}  // namespace

std::pair<win::HKEY, std::wstring> parse_key_path(const std::string& key_path) {
  const auto slash = key_path.find('\\');
  const std::string hive = key_path.substr(0, slash);
  for (const auto& h : kHives)
    if (hive == h.short_name || hive == h.long_name)
      return {h.key, slash == std::string::npos ? std::wstring() : wide(key_path.substr(slash + 1))};
  throw std::invalid_argument("no registry hive in \"" + key_path + "\"");
}

nlohmann::json value_to_json(win::DWORD type, const std::string& bytes) {
  switch (type) {
    case win::REG_SZ:
      return {{"sz", text_of(bytes).c_str()}};
    case win::REG_EXPAND_SZ:
      return {{"expand_sz", text_of(bytes).c_str()}};
    case win::REG_DWORD:
      if (bytes.size() == 4) {
        std::uint32_t number = 0;
        std::memcpy(&number, bytes.data(), 4);
        return {{"dword", number}};
      }
      break;
    case win::REG_QWORD:
      if (bytes.size() == 8) {
        std::uint64_t number = 0;
        std::memcpy(&number, bytes.data(), 8);
        return {{"qword", number}};
      }
      break;
    case win::REG_MULTI_SZ: {
      auto list = nlohmann::json::array();
      const std::string text = text_of(bytes);
      std::size_t start = 0;
      for (std::size_t end; (end = text.find('\0', start)) != std::string::npos && end > start;
           start = end + 1)
        list.push_back(text.substr(start, end - start));
      return {{"multi_sz", list}};
    }
    default:
      break;
  }
  if (type == win::REG_BINARY) return {{"binary", hex_of(bytes)}};
  return {{"binary", hex_of(bytes)}, {"type", type}};
}

std::pair<win::DWORD, std::string> value_from_json(const nlohmann::json& value) {
  if (!value.is_object() || value.empty()) throw std::invalid_argument("a value must be {\"type\": data}");
  if (value.contains("sz"))
    return {win::REG_SZ, utf16le_of(value["sz"].get<std::string>()) + std::string(2, '\0')};
  if (value.contains("expand_sz"))
    return {win::REG_EXPAND_SZ, utf16le_of(value["expand_sz"].get<std::string>()) + std::string(2, '\0')};
  if (value.contains("dword")) return {win::REG_DWORD, number_bytes(value["dword"].get<std::uint32_t>())};
  if (value.contains("qword")) return {win::REG_QWORD, number_bytes(value["qword"].get<std::uint64_t>())};
  if (value.contains("multi_sz")) {
    std::string bytes;
    for (const auto& item : value["multi_sz"])
      bytes += utf16le_of(item.get<std::string>()) + std::string(2, '\0');
    return {win::REG_MULTI_SZ, bytes + std::string(2, '\0')};
  }
  if (value.contains("binary"))
    return {value.value("type", win::REG_BINARY), bytes_of_hex(value["binary"].get<std::string>())};
  throw std::invalid_argument("unknown value form " + value.dump());
}

void import_json(const nlohmann::json& document) {
  if (!document.is_object()) throw std::invalid_argument("the registry document must be an object");
  for (const auto& [key_path, values] : document.items()) {
    const auto [hive, sub_key] = parse_key_path(key_path);
    win::HKEY key = nullptr;
    if (const auto rc = win::RegCreateKeyExW(hive, sub_key.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr))
      throw std::runtime_error("cannot create " + key_path + " (error " + std::to_string(rc) + ")");
    const std::unique_ptr<win::HKEY__, decltype(&win::RegCloseKey)> closer(key, &win::RegCloseKey);
    for (const auto& [name, value] : values.items()) {
      const auto [type, bytes] = value_from_json(value);
      const auto rc = win::RegSetValueExW(key, wide(name).c_str(), 0, type,
                                          reinterpret_cast<const win::BYTE*>(bytes.data()),
                                          static_cast<win::DWORD>(bytes.size()));
      if (rc != 0)
        throw std::runtime_error("cannot set " + key_path + "\\" + name + " (error " + std::to_string(rc) +
                                 ")");
    }
  }
}

nlohmann::json export_json(const std::string& key_path) {
  const auto [hive, sub_key] = parse_key_path(key_path);
  win::HKEY key = nullptr;
  if (const auto rc = win::RegOpenKeyExW(hive, sub_key.c_str(), 0, win::KEY_READ, &key))
    throw std::runtime_error("cannot open " + key_path + " (error " + std::to_string(rc) + ")");
  nlohmann::json out = nlohmann::json::object();
  export_key(key, key_path, out);
  win::RegCloseKey(key);
  return out;
}

}  // namespace standins::registry_json
