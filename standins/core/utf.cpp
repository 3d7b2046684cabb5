/*
 * Converts between UTF-8, wide strings with one code point per wchar_t, and UTF-16 as units or
 * little-endian bytes. Between UTF-8 and wide text, a first pass validates the input and counts
 * the output, and a second fills a string of exactly that size without bounds checks. Invalid text
 * gives an empty optional, or false from the writing passes. utf16_units and the byte conversions
 * do not check surrogates.
 */
#include "standins/utf.h"

#include <cstdint>

namespace standins::utf {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

constexpr bool is_surrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }
constexpr bool is_valid_scalar(char32_t c) noexcept {
  return c <= kMaxCodePoint && !is_surrogate(c);
}

// Decodes one UTF-8 sequence at `pos`; returns the number of bytes used, or 0 when invalid.
inline std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& out) noexcept {
  // Callers keep `pos` below the size, so the lead byte can be read unchecked.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return 0;  // continuation byte or 0xF8..0xFF as a lead byte
  }
  // Refuses a sequence cut off by the end of the input before its missing bytes are read.
  if (pos + length > s.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (b & 0x3F);
  }
  // `minimum` is the smallest value that needs this length, which rules out overlong forms: C0 AF
  // decodes to 0x2F, below 0x80, and is refused.
  if (value < minimum || !is_valid_scalar(value)) return 0;
  out = value;
  return length;
}

inline std::size_t encoded_size(char32_t c) noexcept {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

}  // namespace

// The count is the number of elements decode_utf8 writes for the same bytes, so the two must
// accept the same input.
std::optional<std::size_t> wide_length(std::string_view utf8) noexcept {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < utf8.size(); ++count) {
    // ASCII runs are the common case: skip them byte by byte without the full decoder.
    if (static_cast<unsigned char>(utf8[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t c;
    const auto used = decode_one(utf8, pos, c);
    if (used == 0) return std::nullopt;
    pos += used;
  }
  return count;
}

std::optional<std::size_t> utf8_length(std::wstring_view wide) noexcept {
  std::size_t bytes = 0;
  for (wchar_t w : wide) {
    // Where wchar_t is signed, a negative value turns into a huge one here and fails the range
    // check.
    const auto c = static_cast<char32_t>(w);
    if (!is_valid_scalar(c)) return std::nullopt;
    bytes += encoded_size(c);
  }
  return bytes;
}

// `out` needs room for wide_length(utf8) elements; no terminator is added. On false, the
// characters before the bad sequence have already been written.
bool decode_utf8(std::string_view utf8, wchar_t* out) noexcept {
  for (std::size_t pos = 0; pos < utf8.size();) {
    char32_t c;
    const auto used = decode_one(utf8, pos, c);
    if (used == 0) return false;
    *out++ = static_cast<wchar_t>(c);
    pos += used;
  }
  return true;
}

// `out` needs utf8_length(wide) bytes, again without a terminator. The branch limits must match
// encoded_size, or the output would overrun or underfill a buffer sized by it.
bool encode_utf8(std::wstring_view wide, char* out) noexcept {
  for (wchar_t w : wide) {
    const auto c = static_cast<char32_t>(w);
    if (!is_valid_scalar(c)) return false;
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (c >> 12));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (c >> 18));
      *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

std::optional<std::wstring> to_wide(std::string_view utf8) {
  const auto length = wide_length(utf8);
  if (!length) return std::nullopt;
  std::wstring result(*length, L'\0');
  // The result can be ignored, since wide_length has just accepted the same bytes.
  decode_utf8(utf8, result.data());
  return result;
}

std::optional<std::string> to_utf8(std::wstring_view wide) {
  const auto length = utf8_length(wide);
  if (!length) return std::nullopt;
  std::string result(*length, '\0');
  encode_utf8(wide, result.data());
  return result;
}

std::size_t utf16_units(std::wstring_view wide) noexcept {
  std::size_t units = 0;
  for (wchar_t w : wide) units += static_cast<char32_t>(w) > 0xFFFF ? 2 : 1;
  return units;
}

std::optional<std::u16string> to_utf16(std::wstring_view wide) {
  std::u16string result;
  result.reserve(wide.size());
  for (wchar_t w : wide) {
    const auto c = static_cast<char32_t>(w);
    if (!is_valid_scalar(c)) return std::nullopt;
    if (c > 0xFFFF) {
      // For 0x1F600, v is 0xF600: the top ten bits 0x3D give D83D and the low ten bits 0x200 give
      // DE00.
      const char32_t v = c - 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(c));
    }
  }
  return result;
}

std::optional<std::wstring> from_utf16(std::u16string_view utf16) {
  std::wstring result;
  result.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char32_t unit = utf16[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate as the last unit has no partner; the test also guards the read of the
      // next unit.
      if (i + 1 >= utf16.size()) return std::nullopt;
      const char32_t low = utf16[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      result.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
      ++i;
    } else if (is_surrogate(unit)) {
      // Low halves of valid pairs are skipped above, so one seen here stands alone.
      return std::nullopt;
    } else {
      result.push_back(static_cast<wchar_t>(unit));
    }
  }
  return result;
}

std::string to_utf16le(std::u16string_view utf16) {
  std::string bytes;
  bytes.reserve(utf16.size() * 2);
  for (char16_t unit : utf16) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// Only an odd byte count is refused; unpaired surrogates pass through and are left to from_utf16.
std::optional<std::u16string> from_utf16le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    // The unsigned casts stop a byte of 0x80 or more from being sign-extended over the other half
    // of the unit.
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return units;
}

}  // namespace standins::utf
