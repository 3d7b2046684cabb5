/*
 * Builds a version block from a JSON side-car file and answers queries on it.
 * GetFileVersionInfoSizeW and GetFileVersionInfoW both call build_block, which reads and checks
 * the JSON afresh and lays out the block; the first reports its size, the second copies it to the
 * caller. VerQueryValueW then works on that copy alone and never touches the file. Writer and
 * reader share the layout through Header, the rounding of the first string's offset and the ASCII
 * folding of keys, so a change to one of these must be made on both sides.
 */
#include "win/version_info.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/bounded_json.h"
#include "standins/file_bytes.h"
#include "standins/utf.h"
#include "win/last_error.h"

namespace win {
namespace {

// The block: a header, the translations as 16-bit pairs, then each string as two 32-bit lengths
// (in wchar_t, NULs included) followed by its key ("040904e4\FileDescription") and its value.
// Every part starts on a 4-byte boundary, so the wide strings are aligned for wchar_t.
constexpr char kMagic[4] = {'N', 'V', 'I', '1'};
constexpr std::size_t kMaxSideCarBytes = 1 << 20;

// Four 4-byte members make 16 bytes without padding, so the translations start at offset 16. It is
// copied in and out with memcpy, never accessed in place.
struct Header {
  char magic[4];
  std::uint32_t translation_count;
  std::uint32_t string_count;
  std::uint32_t total_size;
};
static_assert(sizeof(wchar_t) == 4, "the block aligns wide strings to 4 bytes");

// Takes exactly four digits of either case, so the value fits 16 bits. "04e4" runs through 0, 4,
// 78 and ends at 1252 (0x04e4).
std::optional<std::uint16_t> hex16(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  std::uint16_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

// Folds A to Z and leaves other characters alone, whatever the locale. Stored keys and queries
// both pass through here, which is what makes lookups ignore case.
std::wstring ascii_lower(std::wstring text) {
  for (auto& c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

void append_bytes(std::vector<unsigned char>& block, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  block.insert(block.end(), bytes, bytes + size);
}

// Copies the terminating NUL too, so a caller can use the stored string as a C string. "1.2.3"
// takes 6 * 4 = 24 bytes.
void append_wide(std::vector<unsigned char>& block, const std::wstring& text) {
  append_bytes(block, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// The version block of `file`, or nullopt when it has no usable side-car.
std::optional<std::vector<unsigned char>> build_block(LPCWSTR file) {
  if (file == nullptr) return std::nullopt;
  const auto path = standins::utf::to_utf8(file);
  if (!path || path->empty()) return std::nullopt;
  std::string text;
  if (!standins::read_file_bytes(*path + ".versioninfo.json", kMaxSideCarBytes, text)) return std::nullopt;
  const auto parsed = standins::bounded_json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& json = *parsed;

  std::vector<std::uint16_t> translations;
  // A missing member just leaves the list empty, but one malformed member rejects the whole
  // side-car rather than yielding a partial block.
  if (const auto found = json.find("translations"); found != json.end()) {
    if (!found->is_array()) return std::nullopt;
    for (const auto& item : *found) {
      if (!item.is_string()) return std::nullopt;
      const auto& code = item.get_ref<const std::string&>();
      const auto language = hex16(std::string_view(code).substr(0, 4));
      // The length is tested before substr(4), which would throw for a code shorter than four
      // characters. "0409" has a language but no code page and is refused.
      const auto code_page = code.size() == 8 ? hex16(std::string_view(code).substr(4)) : std::nullopt;
      if (!language || !code_page) return std::nullopt;
      translations.push_back(*language);
      translations.push_back(*code_page);
    }
  }

  std::vector<std::pair<std::wstring, std::wstring>> strings;
  if (const auto found = json.find("strings"); found != json.end()) {
    if (!found->is_object()) return std::nullopt;
    // nlohmann::json iterates objects in key order. If two keys differ only in ASCII case they
    // fold to the same text, and the lookup returns whichever was stored first.
    for (const auto& [table, values] : found->items()) {
      if (!values.is_object()) return std::nullopt;
      for (const auto& [name, value] : values.items()) {
        const auto key = standins::utf::to_wide(table + "\\" + name);
        const auto wide =
            value.is_string() ? standins::utf::to_wide(value.get_ref<const std::string&>()) : std::nullopt;
        if (!key || !wide) return std::nullopt;
        // The key is folded once here, so a query needs folding but the stored keys don't. The
        // value keeps its case and its blanks.
        strings.emplace_back(ascii_lower(*key), *wide);
      }
    }
  }

  // Room for the header comes first, zero-filled; its contents are copied in at the end, when the
  // total size is known.
  std::vector<unsigned char> block(sizeof(Header), 0);
  append_bytes(block, translations.data(), translations.size() * sizeof(std::uint16_t));
  // VerQueryValueW computes the same rounded offset to find the first string. Two translations end
  // at 16 + 8 = 24, already a multiple of 4.
  block.resize((block.size() + 3) & ~std::size_t{3}, 0);
  for (const auto& [key, value] : strings) {
    // Counts are in wchar_t with the NUL. Key "040904e4\productversion" and value "1.2.3" give 24
    // and 6, so the entry takes 8 + 30 * 4 = 128 bytes.
    const std::uint32_t lengths[2] = {static_cast<std::uint32_t>(key.size() + 1),
                                      static_cast<std::uint32_t>(value.size() + 1)};
    append_bytes(block, lengths, sizeof lengths);
    append_wide(block, key);
    append_wide(block, value);
  }
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.translation_count = static_cast<std::uint32_t>(translations.size() / 2);
  header.string_count = static_cast<std::uint32_t>(strings.size());
  header.total_size = static_cast<std::uint32_t>(block.size());
  std::memcpy(block.data(), &header, sizeof header);
  return block;
}

// FALSE is 0, so this also serves GetFileVersionInfoSizeW, where a size of 0 means failure. A
// built block is at least the 16 bytes of its header.
BOOL not_found() {
  SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
  return FALSE;
}

// `text` without `prefix`, compared without regard to ASCII case; nullopt when it does not start so.
std::optional<std::wstring_view> after_prefix(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return std::nullopt;
  if (ascii_lower(std::wstring(text.substr(0, prefix.size()))) != ascii_lower(std::wstring(prefix)))
    return std::nullopt;
  // The view points into the caller's text, not into the folded temporaries, so it keeps the
  // original case and lives as long as that text.
  return text.substr(prefix.size());
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR file, DWORD* handle) {
  if (handle) *handle = 0;
  const auto block = build_block(file);
  if (!block) return not_found();
  return static_cast<DWORD>(block->size());
}

// The block is built again here, so `size` is compared with what the side-car holds now, not with
// what the size call saw.
BOOL GetFileVersionInfoW(LPCWSTR file, DWORD /*handle*/, DWORD size, void* data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto block = build_block(file);
  if (!block) return not_found();
  if (block->size() > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, block->data(), block->size());
  return TRUE;
}

// Results point into `block`, so they last only as long as it does. No block size is passed: the
// caller must hand over the complete block, in memory aligned for wchar_t. `*length` counts bytes
// for the translations but wchar_t, NUL included, for a string.
BOOL VerQueryValueW(const void* block, LPCWSTR sub_block, void** buffer, UINT* length) {
  if (block == nullptr || sub_block == nullptr || buffer == nullptr || length == nullptr) return not_found();
  Header header;
  std::memcpy(&header, block, sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return not_found();
  const auto* bytes = static_cast<const unsigned char*>(block);
  const std::wstring_view wanted(sub_block);

  if (ascii_lower(std::wstring(wanted)) == L"\\varfileinfo\\translation") {
    if (header.translation_count == 0) return not_found();
    *buffer = const_cast<unsigned char*>(bytes + sizeof(Header));
    *length = header.translation_count * 4;
    return TRUE;
  }
  // "\StringFileInfo\040904E4\FileDescription" leaves "040904E4\FileDescription", which folds to
  // the stored form of the key. The root query "\" has no such prefix and ends here.
  const auto key = after_prefix(wanted, L"\\StringFileInfo\\");
  if (!key) return not_found();
  const std::wstring folded = ascii_lower(std::wstring(*key));

  std::size_t at = (sizeof(Header) + header.translation_count * 4 + 3) & ~std::size_t{3};
  for (std::uint32_t i = 0; i < header.string_count && at + 8 <= header.total_size; ++i) {
    std::uint32_t lengths[2];
    std::memcpy(lengths, bytes + at, sizeof lengths);
    const auto* entry_key = reinterpret_cast<const wchar_t*>(bytes + at + 8);
    const auto* value = entry_key + lengths[0];
    // The stored length includes the NUL, which the query's view does not, hence the minus one.
    if (std::wstring_view(entry_key, lengths[0] - 1) == folded) {
      *buffer = const_cast<wchar_t*>(value);
      *length = lengths[1];
      return TRUE;
    }
    // Steps over the two lengths, the key and the value. Widening before the addition keeps the
    // sum out of 32-bit arithmetic.
    at += 8 + (std::size_t{lengths[0]} + lengths[1]) * sizeof(wchar_t);
  }
  return not_found();
}

}  // namespace win
