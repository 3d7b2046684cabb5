#pragma once
// Strict Unicode codecs for the stand-in platform: UTF-8 <-> wide (UTF-32 on Linux) and UTF-16.
//
// Strict means: overlong forms, encoded surrogates (ED A0..BF xx), values above U+10FFFF,
// truncated sequences and stray continuation bytes are invalid in UTF-8; a wide character in
// D800..DFFF or above 10FFFF is invalid. Every function is pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace standins::utf {

// Number of wide characters `utf8` decodes to, or nullopt when it is not valid UTF-8.
std::optional<std::size_t> wide_length(std::string_view utf8) noexcept;
// Number of UTF-8 bytes `wide` encodes to, or nullopt when it holds an invalid character.
std::optional<std::size_t> utf8_length(std::wstring_view wide) noexcept;

// Decodes into `out` (which must hold wide_length() characters). False on invalid input.
bool decode_utf8(std::string_view utf8, wchar_t* out) noexcept;
// Encodes into `out` (which must hold utf8_length() bytes). False on invalid input.
bool encode_utf8(std::wstring_view wide, char* out) noexcept;

// Whole-string forms; nullopt on invalid input.
std::optional<std::wstring> to_wide(std::string_view utf8);
std::optional<std::string> to_utf8(std::wstring_view wide);

// UTF-16 at the boundaries (registry data, limits counted in UTF-16 units, UTF-16LE bytes).
std::size_t utf16_units(std::wstring_view wide) noexcept;  // characters above FFFF count 2
std::optional<std::u16string> to_utf16(std::wstring_view wide);
std::optional<std::wstring> from_utf16(std::u16string_view utf16);
std::string to_utf16le(std::u16string_view utf16);                     // two bytes per unit
std::optional<std::u16string> from_utf16le(std::string_view bytes);    // odd length: nullopt

}  // namespace standins::utf
