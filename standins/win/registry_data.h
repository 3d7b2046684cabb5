#pragma once
// Registry string data at the UTF-16LE boundary: wide text in and out of the stored bytes.
// Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "win/types.h"

namespace standins::registry {

// The first `size` bytes of `text` encoded as UTF-16LE, reading wide characters until that
// many bytes exist (a lone surrogate element is written as that unit). nullopt when a character
// lies above U+10FFFF.
std::optional<std::string> encode_wide(const wchar_t* text, win::DWORD size);

// Decodes UTF-16LE bytes into wide characters: a surrogate pair gives one character, a lone
// surrogate stays one element, an odd last byte is a unit of its own. `out` must hold
// (bytes.size() + 1) / 2 elements; returns the number written.
std::size_t decode_into(std::string_view bytes, wchar_t* out);

// The same bytes with a NUL unit added unless they already end in one (odd lengths padded).
std::string with_terminator(std::string bytes);

// UTF-8 text as REG_SZ data: UTF-16LE with its NUL.
std::string sz_data(std::string_view utf8);

}  // namespace standins::registry
