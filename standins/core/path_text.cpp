#include "standins/path_text.h"

#include <dirent.h>

#include <cerrno>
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

bool is_all_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char fold_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// What an entry name is compared with: the wanted name, and its folded form, made only once a
// candidate beyond ASCII needs it. Most names are ASCII; they compare byte by byte without a copy.
class case_insensitive_name {
 public:
  explicit case_insensitive_name(std::string_view name) : name_(name), ascii_(is_all_ascii(name)) {}

  bool matches(std::string_view candidate) {
    if (ascii_ && is_all_ascii(candidate)) {
      if (candidate.size() != name_.size()) return false;
      for (std::size_t i = 0; i < candidate.size(); ++i)
        if (fold_ascii_letter(candidate[i]) != fold_ascii_letter(name_[i])) return false;
      return true;
    }
    if (!folded_made_) {
      folded_name_ = folded(name_);
      folded_made_ = true;
    }
    if (!folded_name_) return false;  // not UTF-8: only the exact name, tested before, would do
    return folded(candidate) == *folded_name_;
  }

 private:
  std::string_view name_;
  bool ascii_;
  bool folded_made_ = false;
  std::optional<std::wstring> folded_name_;
};

// The one entry of `folder` whose name equals `name` without regard to case, or nullopt when none
// or several do. The folder is read once, entry names straight from readdir.
std::optional<std::string> unique_case_insensitive_match(const std::string& folder, std::string_view name) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return std::nullopt;
  case_insensitive_name wanted(name);
  std::optional<std::string> found;
  bool ambiguous = false;
  bool unreadable = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      unreadable = errno != 0;  // a listing cut short cannot tell a unique match
      break;
    }
    const std::string_view candidate(entry->d_name);
    if (candidate == "." || candidate == ".." || !wanted.matches(candidate)) continue;
    if (found) {
      ambiguous = true;  // never guess
      break;
    }
    found.emplace(candidate);
  }
  ::closedir(listing);
  if (ambiguous || unreadable) return std::nullopt;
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
  const auto elements = split_elements(below);
  const bool trailing_separator = !below.empty() && below.back() == '/';

  // The common case: the path exists exactly as written, so every element matches itself.
  std::string resolved = root;
  for (const auto element : elements) {
    resolved += '/';
    resolved += element;
  }
  if (trailing_separator) resolved += '/';
  if (exists_exactly(resolved)) return resolved;

  resolved = root;
  bool resolving = true;
  for (const auto element : elements) {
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
  if (trailing_separator) resolved += '/';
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
