/*
 * Converts between wide text, one code point per element, and stored UTF-16LE bytes, splitting
 * characters above U+FFFF into surrogate pairs on the way in and joining them on the way out.
 * Sizes count bytes, so an odd size is handled, not refused.
 */
#include "registry_data.h"

#include "standins/utf.h"

namespace standins::registry {
namespace {

void append_unit(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

std::optional<std::string> encode_wide(const wchar_t* text, win::DWORD size) {
  std::string out;
  // Null text is accepted only with size 0, which gives empty data.
  if (text == nullptr) return size == 0 ? std::optional<std::string>(out) : std::nullopt;
  // Stops on bytes produced, not at a NUL, so the text must have enough elements to fill the size.
  for (std::size_t i = 0; out.size() < size; ++i) {
    const auto c = static_cast<std::uint32_t>(text[i]);
    if (c > 0x10FFFF) return std::nullopt;
    if (c >= 0x10000) {
      // U+1F600: 0xF600 >> 10 is 0x3D, giving D83D; the low ten bits, 0x200, give DE00.
      append_unit(out, static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      append_unit(out, static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      append_unit(out, static_cast<char16_t>(c));
    }
  }
  // Cuts the surplus byte of an odd size, or half a pair: size 2 with U+1F600 leaves just D83D.
  out.resize(size);
  return out;
}

std::size_t decode_into(std::string_view bytes, wchar_t* out) {
  const std::size_t units = (bytes.size() + 1) / 2;
  auto unit_at = [&](std::size_t i) -> char32_t {
    const auto low = static_cast<unsigned char>(bytes[2 * i]);
    const auto high = 2 * i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[2 * i + 1]) : 0u;
    return static_cast<char32_t>(low | (high << 8));
  };
  std::size_t written = 0;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char32_t next = unit_at(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out[written++] = static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    out[written++] = static_cast<wchar_t>(unit);
  }
  return written;
}

std::string with_terminator(std::string bytes) {
  // Padding comes first: 41 00 00 becomes 41 00 00 00, which already ends in a NUL unit.
  if (bytes.size() % 2) bytes.push_back('\0');
  if (bytes.size() < 2 || bytes[bytes.size() - 1] != '\0' || bytes[bytes.size() - 2] != '\0')
    bytes.append(2, '\0');
  return bytes;
}

std::string sz_data(std::string_view utf8) {
  const auto wide = utf::to_wide(utf8).value_or(std::wstring());
  return utf::to_utf16le(utf::to_utf16(wide).value_or(std::u16string())) + std::string(2, '\0');
}

}  // namespace standins::registry
