#pragma once
// Strict UTF-8 <-> wide text conversions of the platform layer. Invalid input gives an empty
// string and never throws, so callers treat an empty result as "no value". Any thread.

#include <string>

namespace norv::util::platform {

std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::wstring& text);
// A null pointer gives an empty string without a conversion.
std::string wide_to_utf8(const wchar_t* text);

}  // namespace norv::util::platform
