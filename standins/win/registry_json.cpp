/*
 * Moves registry trees between the win:: calls and a flat JSON object that maps full key paths to
 * objects of named values. Import turns the whole document into wide names, types and raw bytes
 * before it writes anything; export opens one key and walks its values and subkeys recursively.
 * value_to_json and value_from_json are the two halves of the value format and must change
 * together. Bad documents and paths raise invalid_argument, while a failed create, set or opening
 * of the exported key raises runtime_error.
 */
#include "standins/registry_json.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "standins/bounded_json.h"
#include "standins/utf.h"

namespace standins::registry_json {
namespace {

// One accepted root: either spelling, matched exactly and with case, selects the same predefined
// handle.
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

// The strict conversion, used for what goes into the registry: bad UTF-8 throws and so stops an
// import before its first write.
std::wstring wide(const std::string& utf8) {
  auto text = utf::to_wide(utf8);
  if (!text) throw std::invalid_argument("not valid UTF-8: " + utf8);
  return *text;
}

// The lenient counterpart for what comes out of the registry: text that cannot be converted
// becomes empty instead of throwing.
std::string narrow(const std::wstring& text) { return utf::to_utf8(text).value_or(std::string()); }

// Adds no terminator; value_from_json appends the NUL units that each string type needs.
std::string utf16le_of(const std::string& utf8) {
  return utf::to_utf16le(utf::to_utf16(wide(utf8)).value_or(std::u16string()));
}

// An odd last byte is padded to a full unit before decoding. NULs stay in the result, since the
// multi_sz reader splits on them.
std::string text_of(const std::string& utf16le) {
  auto units = utf::from_utf16le(utf16le.size() % 2 ? utf16le + '\0' : utf16le).value_or(std::u16string());
  return narrow(utf::from_utf16(units).value_or(std::wstring()));
}

// Copies the number in host byte order, matching the memcpy in value_to_json. The width comes from
// the argument's type, so the caller's cast to 32 bits is what makes a dword four bytes long.
template <typename Number>
std::string number_bytes(Number number) {
  std::string bytes(sizeof number, '\0');
  std::memcpy(bytes.data(), &number, sizeof number);
  return bytes;
}

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable matters: with a signed char, a byte such as 0xFF would be negative
  // and index outside the digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Returns -1 for a character that is no hex digit, which the caller must test before combining two
// digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hex digits and nothing else.
std::string bytes_of_hex(const std::string& hex) {
  if (hex.size() % 2) throw std::invalid_argument("binary data needs pairs of hex digits");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("binary data needs pairs of hex digits");
    // "fF" gives 15 * 16 + 15 = 255. Both cases are read, while hex_of writes lower case, so a
    // round trip may change the spelling but not the bytes.
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// A short description of a JSON value for an error text: its dump when it is small and shallow,
// else only its kind (dumping is recursive, and a document may nest values very deeply).
std::string describe(const nlohmann::json& value) {
  constexpr std::size_t kMaxDepth = 8;
  constexpr std::size_t kMaxText = 200;
  // An explicit stack replaces recursion, so measuring a deeply nested value cannot exhaust the
  // call stack. The value itself counts as depth 1.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&value, 1}};
  std::size_t elements = 0;
  while (!open.empty()) {
    const auto [current, depth] = open.back();
    open.pop_back();
    // Gives up at the ninth level or the 201st element, before dump() is ever reached.
    if (depth > kMaxDepth || ++elements > kMaxText) return std::string("a large ") + value.type_name();
    if (current->is_structured())
      for (const auto& child : *current) open.emplace_back(&child, depth + 1);
  }
  std::string text = value.dump();
  // Few elements can still hold long strings, so the dump is also cut to 200 bytes.
  if (text.size() > kMaxText) text = text.substr(0, kMaxText) + "...";
  return text;
}

// Throws the JSON library's own out_of_range when the name is absent, not invalid_argument;
// callers here test contains() first.
const nlohmann::json& member(const nlohmann::json& value, const char* name) { return value.at(name); }

std::string string_member(const nlohmann::json& value, const char* name) {
  const auto& text = member(value, name);
  if (!text.is_string()) throw std::invalid_argument(std::string("\"") + name + "\" needs a string");
  return text.get<std::string>();
}

// An integer of the document within [0, max]; floats, negative numbers and other types are refused.
std::uint64_t unsigned_member(const nlohmann::json& value, const char* name, std::uint64_t max) {
  const auto& number = member(value, name);
  // Parsed non-negative integers arrive as unsigned, while a plain int put into a document by C++
  // code is stored as signed; the second branch accepts those. An integer too big for 64 bits is
  // parsed as a float, so it matches neither branch and is refused.
  if (number.is_number_unsigned()) {
    const auto n = number.get<std::uint64_t>();
    if (n <= max) return n;
  } else if (number.is_number_integer() && number.get<std::int64_t>() >= 0) {
    const auto n = static_cast<std::uint64_t>(number.get<std::int64_t>());
    if (n <= max) return n;
  }
  throw std::invalid_argument(std::string("\"") + name + "\" needs an integer from 0 to " +
                              std::to_string(max) + ", not " + describe(number));
}

// Adds this key and then its subkeys to the same flat object, each under its full path, so
// "HKLM\A" and "HKLM\A\B" end up side by side. The caller keeps ownership of the handle.
void export_key(win::HKEY key, const std::string& name, nlohmann::json& out) {
  // Created even when the key has no values, so an empty key still shows up as {}.
  auto& values = out[name] = nlohmann::json::object();
  std::vector<wchar_t> value_name(16384);
  for (win::DWORD i = 0;; ++i) {
    win::DWORD name_size = static_cast<win::DWORD>(value_name.size());
    win::DWORD type = 0, data_size = 0;
    // This first call passes no data buffer and learns only the size. Any non-zero result, not
    // just the end of the list, finishes the enumeration.
    if (win::RegEnumValueW(key, i, value_name.data(), &name_size, nullptr, &type, nullptr, &data_size) != 0)
      break;
    std::string data(data_size, '\0');
    // The size is both input and output: the first call left the name's length in it, so the full
    // capacity must be restored before the second call.
    name_size = static_cast<win::DWORD>(value_name.size());
    win::RegEnumValueW(key, i, value_name.data(), &name_size, nullptr, &type,
                       reinterpret_cast<win::BYTE*>(data.data()), &data_size);
    values[narrow(value_name.data())] = value_to_json(type, data);
  }
  wchar_t sub_key[256];
  for (win::DWORD i = 0;; ++i) {
    // Also in and out, so it is set again for each subkey.
    win::DWORD size = 256;
    if (win::RegEnumKeyExW(key, i, sub_key, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
    win::HKEY child = nullptr;
    // A subkey that cannot be opened for reading is left out along with everything below it, and
    // its siblings are still exported.
    if (win::RegOpenKeyExW(key, sub_key, 0, win::KEY_READ, &child) != 0) continue;
    export_key(child, name + "\\" + narrow(sub_key), out);
    win::RegCloseKey(child);
  }
}

}  // namespace

// Splits at the first backslash: "HKLM\A\B" gives the machine hive and "A\B". Without a backslash
// the whole text is the hive and the subkey is empty, which means the hive's own root.
std::pair<win::HKEY, std::wstring> parse_key_path(const std::string& key_path) {
  const auto slash = key_path.find('\\');
  const std::string hive = key_path.substr(0, slash);
  for (const auto& h : kHives)
    if (hive == h.short_name || hive == h.long_name)
      return {h.key, slash == std::string::npos ? std::wstring() : wide(key_path.substr(slash + 1))};
  throw std::invalid_argument("no registry hive in \"" + key_path + "\"");
}

// Picks the most readable form that fits the bytes. Data whose size does not fit its number type
// falls back to hex with the type kept: a REG_DWORD of three bytes becomes "binary" plus "type":
// 4, which value_from_json turns back into the same value.
nlohmann::json value_to_json(win::DWORD type, const std::string& bytes) {
  switch (type) {
    case win::REG_SZ:
      // c_str() ends the text at its first NUL, which drops the stored terminator.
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
      // An empty string ends the list. For "a", NUL, "bc", NUL, NUL the pieces start at 0 and 2;
      // at 5 the next NUL is at the start itself, so the loop stops.
      for (std::size_t end; (end = text.find('\0', start)) != std::string::npos && end > start;
           start = end + 1)
        list.push_back(text.substr(start, end - start));
      return {{"multi_sz", list}};
    }
    default:
      break;
  }
  // REG_BINARY needs no "type", as the reader assumes it when none is given.
  if (type == win::REG_BINARY) return {{"binary", hex_of(bytes)}};
  return {{"binary", hex_of(bytes)}, {"type", type}};
}

// The first form found in the order below decides and other members are ignored, except that
// "type" is read along with "binary".
std::pair<win::DWORD, std::string> value_from_json(const nlohmann::json& value) {
  constexpr std::uint64_t kMaxDword = 0xFFFFFFFFu;
  if (!value.is_object() || value.empty()) throw std::invalid_argument("a value must be {\"type\": data}");
  if (value.contains("sz"))
    return {win::REG_SZ, utf16le_of(string_member(value, "sz")) + std::string(2, '\0')};
  if (value.contains("expand_sz"))
    return {win::REG_EXPAND_SZ, utf16le_of(string_member(value, "expand_sz")) + std::string(2, '\0')};
  if (value.contains("dword"))
    return {win::REG_DWORD,
            number_bytes(static_cast<std::uint32_t>(unsigned_member(value, "dword", kMaxDword)))};
  // Here the upper limit can never refuse anything; oversized numbers are stopped earlier, because
  // they are parsed as floats.
  if (value.contains("qword"))
    return {win::REG_QWORD, number_bytes(unsigned_member(value, "qword", UINT64_MAX))};
  if (value.contains("multi_sz")) {
    const auto& list = member(value, "multi_sz");
    if (!list.is_array()) throw std::invalid_argument("\"multi_sz\" needs a list of strings");
    std::string bytes;
    for (const auto& item : list) {
      if (!item.is_string()) throw std::invalid_argument("\"multi_sz\" needs a list of strings");
      // Each string gets its own NUL and the list one more: ["a", "bc"] takes 2 + 2 + 4 + 2 + 2 =
      // 12 bytes. An empty list is just the final NUL.
      bytes += utf16le_of(item.get<std::string>()) + std::string(2, '\0');
    }
    return {win::REG_MULTI_SZ, bytes + std::string(2, '\0')};
  }
  if (value.contains("binary")) {
    const auto type = value.contains("type")
                          ? static_cast<win::DWORD>(unsigned_member(value, "type", kMaxDword))
                          : win::REG_BINARY;
    return {type, bytes_of_hex(string_member(value, "binary"))};
  }
  throw std::invalid_argument("unknown value form " + describe(value));
}

// Works in two passes: the first converts and may refuse, the second writes. Values already in a
// key but absent from the document are left alone, since nothing here deletes.
void import_json(const nlohmann::json& document) {
  if (!document.is_object()) throw std::invalid_argument("the registry document must be an object");
  // Everything is checked and converted first, so a document that fails imports nothing.
  struct value_to_set {
    std::wstring name;
    win::DWORD type;
    std::string bytes;
  };
  struct key_to_fill {
    // Kept only for error texts; the hive and subkey do the work.
    std::string path;
    win::HKEY hive;
    std::wstring sub_key;
    std::vector<value_to_set> values;
  };
  std::vector<key_to_fill> keys;
  for (const auto& [key_path, values] : document.items()) {
    auto [hive, sub_key] = parse_key_path(key_path);
    if (!values.is_object())
      throw std::invalid_argument("the values of " + key_path + " must be an object, not " +
                                  describe(values));
    key_to_fill key{key_path, hive, std::move(sub_key), {}};
    for (const auto& [name, value] : values.items()) {
      try {
        auto [type, bytes] = value_from_json(value);
        key.values.push_back({wide(name), type, std::move(bytes)});
      } catch (const std::invalid_argument& refused) {
        // Puts the key and value name before the reason, so the message tells which entry of a
        // large document was refused.
        throw std::invalid_argument(key_path + "\\" + name + ": " + refused.what());
      }
    }
    keys.push_back(std::move(key));
  }

  for (const auto& key_to : keys) {
    win::HKEY key = nullptr;
    // Opens the key if it exists, otherwise creates it. From here on a failure comes from the
    // registry, and what was written before it stays.
    if (const auto rc = win::RegCreateKeyExW(key_to.hive, key_to.sub_key.c_str(), 0, nullptr, 0,
                                             win::KEY_ALL_ACCESS, nullptr, &key, nullptr))
      throw std::runtime_error("cannot create " + key_to.path + " (error " + std::to_string(rc) + ")");
    // Closes the handle on every way out, including the throw when a value cannot be set.
    const std::unique_ptr<win::HKEY__, decltype(&win::RegCloseKey)> closer(key, &win::RegCloseKey);
    for (const auto& value : key_to.values) {
      const auto rc = win::RegSetValueExW(key, value.name.c_str(), 0, value.type,
                                          reinterpret_cast<const win::BYTE*>(value.bytes.data()),
                                          static_cast<win::DWORD>(value.bytes.size()));
      if (rc != 0)
        throw std::runtime_error("cannot set " + key_to.path + "\\" + narrow(value.name) + " (error " +
                                 std::to_string(rc) + ")");
    }
  }
}

// The parser's bound is checked before import_json sees the document, so too deep a nesting is
// refused without touching the registry.
void import_text(std::string_view text) {
  std::string refused;
  const auto document = bounded_json::parse(text, &refused);
  if (!document) throw std::invalid_argument("the registry document is not JSON: " + refused);
  import_json(*document);
}

nlohmann::json export_json(const std::string& key_path) {
  const auto [hive, sub_key] = parse_key_path(key_path);
  win::HKEY key = nullptr;
  if (const auto rc = win::RegOpenKeyExW(hive, sub_key.c_str(), 0, win::KEY_READ, &key))
    throw std::runtime_error("cannot open " + key_path + " (error " + std::to_string(rc) + ")");
  nlohmann::json out = nlohmann::json::object();
  // The path as the caller spelled it becomes the prefix of each exported name, so a long hive
  // name stays long in the output.
  export_key(key, key_path, out);
  win::RegCloseKey(key);
  return out;
}

}  // namespace standins::registry_json
