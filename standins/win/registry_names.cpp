/*
 * Turns wide key paths and value names into UTF-8 pairs of written and folded text, checking
 * lengths in UTF-16 units because a wide element may need two of them. Folding goes through
 * fold_name, so names that differ only in case compare equal by their fold.
 */
#include "registry_names.h"

#include <cwctype>

#include "standins/utf.h"
#include "standins/utf8_locale.h"
#include "win/last_error.h"
#include "win/registry.h"

namespace standins::registry {

// Maps one code point to one, so "ß" does not grow into "SS". Invalid UTF-8 is returned unchanged.
std::string fold_name(std::string_view utf8) {
  auto wide = utf::to_wide(utf8);
  if (!wide) return std::string(utf8);
  // The explicit locale keeps folding independent of the process's current locale.
  for (auto& c : *wide) c = static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), utf8_locale()));
  return utf::to_utf8(*wide).value_or(std::string(utf8));
}

// On an error the list may already hold the elements before the bad one, so use it only after
// ERROR_SUCCESS.
win::DWORD split_key_path(const wchar_t* path, std::vector<Element>& elements) {
  elements.clear();
  if (path == nullptr || *path == L'\0') return win::ERROR_SUCCESS;
  std::wstring_view rest(path);
  if (rest.front() == L'\\') return win::ERROR_BAD_PATHNAME;
  // Removes just one: "A\B\" gives A and B, while a second trailing backslash leaves an empty
  // piece and is refused.
  if (rest.back() == L'\\') rest.remove_suffix(1);
  while (true) {
    const auto end = rest.find(L'\\');
    const auto piece = rest.substr(0, end);
    if (piece.empty()) return win::ERROR_BAD_PATHNAME;
    if (utf::utf16_units(piece) > win::kMaxKeyNameUnits) return win::ERROR_INVALID_PARAMETER;
    auto name = utf::to_utf8(piece);
    if (!name) return win::ERROR_INVALID_PARAMETER;
    elements.push_back({*name, fold_name(*name)});
    if (end == std::wstring_view::npos) return win::ERROR_SUCCESS;
    rest.remove_prefix(end + 1);
  }
}

std::optional<Element> value_name(const wchar_t* name) {
  if (name == nullptr) return Element{};
  const std::wstring_view text(name);
  if (utf::utf16_units(text) > win::kMaxValueNameUnits) return std::nullopt;
  auto utf8 = utf::to_utf8(text);
  if (!utf8) return std::nullopt;
  return Element{*utf8, fold_name(*utf8)};
}

}  // namespace standins::registry
