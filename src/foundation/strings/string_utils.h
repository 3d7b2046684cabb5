#pragma once
// Small byte-string helpers. Letter case is folded for ASCII only (the classic locale), so
// UTF-8 text passes through unchanged. All functions are pure and thread-safe.

#include <string>
#include <vector>

namespace utils::string {

// Equal ignoring ASCII letter case.
bool IEquals(const std::string& a, const std::string& b);
// An empty prefix is always found; a prefix longer than the text never is.
bool StartsWith(const std::string& text, const std::string& prefix);
std::string ToLower(std::string text);
void ToLowerInPlace(std::string& text);
// Removes leading and trailing blanks (0x20) only; tabs and line ends stay.
std::string Trim(const std::string& text);
// Splits at each occurrence of a non-empty delimiter. A trailing delimiter yields no trailing
// empty piece; a leading one yields a leading empty piece unless `skip_empty` is set.
std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool skip_empty);
// A copy with the first occurrence of `what` replaced (an empty `what` is found at position 0).
std::string ReplaceFirst(const std::string& text, const char* what, const char* replacement);

}  // namespace utils::string
