#include "standins/path_text.h"

#include <cwctype>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "standins/system_root.h"
#include "standins/utf.h"
#include "standins/utf8_locale.h"
#include "win/last_error.h"

namespace standins::path {
namespace {

namespace fs = std::filesystem;

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

fs::path refuse() {
  win::SetLastError(win::ERROR_BAD_PATHNAME);
  return {};
}

// The non-empty elements of `text` between separators of either kind.
std::vector<std::string_view> split_elements(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// `base` followed by the elements of `rest`, one "/" between each; a trailing separator of `rest`
// (or an empty `rest`) leaves one trailing "/", as "C:\" and "C:" name the drive's root folder.
std::string join(std::string base, std::string_view rest) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto parts = split_elements(rest);
  for (const auto part : parts) {
    base += '/';
    base += part;
  }
  if (parts.empty() || is_separator(rest.back())) base += '/';
  return base;
}

// The name in lower case, letter by letter, or nullopt when it is not valid UTF-8 (such a name
// then only ever matches itself exactly).
std::optional<std::wstring> folded(std::string_view name) {
  auto wide = utf::to_wide(name);
  if (!wide) return std::nullopt;
  for (auto& c : *wide) c = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), utf8_locale()));
  return wide;
}

// The one entry of `folder` whose name equals `name` without regard to case, or nullopt when none
// or several do.
std::optional<std::string> unique_case_insensitive_match(const fs::path& folder,
                                                         std::string_view name) {
  const auto wanted = folded(name);
  if (!wanted) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string candidate = it->path().filename().string();
    if (folded(candidate) != wanted) continue;
    if (found) return std::nullopt;  // ambiguous: never guess
    found = std::move(candidate);
  }
  return found;
}

bool exists_exactly(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The root as text without a trailing separator.
std::string root_text() {
  std::string root = standins::root::path().lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Whether `text` begins with the root, in its own letter case or with ASCII letters of another
// case (the platform lower-cases whole application paths, the root's part included).
bool starts_with_root(std::string_view text, std::string_view root) {
  if (text.size() < root.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (ascii_upper(text[i]) != ascii_upper(root[i])) return false;
  return text.size() == root.size() || text[root.size()] == '/';  // not "<root>x/..."
}

}  // namespace

fs::path resolve_case(const fs::path& native) {
  const std::string text = native.string();
  const std::string root = root_text();
  if (!starts_with_root(text, root)) return native;

  const std::string_view below = std::string_view(text).substr(root.size());
  std::string resolved = root;
  bool resolving = true;
  for (const auto element : split_elements(below)) {
    std::string name(element);
    if (resolving && element != "." && element != "..") {
      const fs::path exact = fs::path(resolved) / name;
      if (!exists_exactly(exact)) {
        if (auto match = unique_case_insensitive_match(resolved, element))
          name = std::move(*match);
        else
          resolving = false;  // nothing below a missing element can exist
      }
    }
    resolved += '/';
    resolved += name;
  }
  if (!below.empty() && below.back() == '/') resolved += '/';
  return resolved;
}

fs::path from_windows(std::string_view text) {
  if (!utf::wide_length(text)) return refuse();
  if (!text.empty() && text.front() == '/') return fs::path(std::string(text));

  std::string_view rest = text;
  const bool long_form = rest.size() >= 4 && is_separator(rest[0]) && is_separator(rest[1]) &&
                         rest[2] == '?' && is_separator(rest[3]);
  if (long_form) {
    rest.remove_prefix(4);
    // Only the drive form of the long prefix names a local file; \\?\UNC\ and volume names don't.
    if (rest.size() < 2 || !is_ascii_letter(rest[0]) || rest[1] != ':') return refuse();
  } else if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
    return refuse();  // \\server\share
  }

  if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
    const char drive = ascii_upper(rest[0]);
    std::string base = root_text();
    if (drive != 'C') base += std::string("/.drives/") + drive;
    return resolve_case(join(std::move(base), rest.substr(2)));
  }
  if (!rest.empty() && is_separator(rest.front())) {
    // Rooted without a drive: the root of the current drive, which is C:.
    return resolve_case(join(root_text(), rest));
  }

  // Relative text stays relative: only its separators change.
  std::string relative;
  for (const auto part : split_elements(rest)) {
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  if (!rest.empty() && is_separator(rest.back()) && !relative.empty()) relative += '/';
  return fs::path(relative);
}

fs::path from_windows(std::wstring_view text) {
  const auto utf8 = utf::to_utf8(text);
  if (!utf8) return refuse();
  return from_windows(std::string_view(*utf8));
}

}  // namespace standins::path
