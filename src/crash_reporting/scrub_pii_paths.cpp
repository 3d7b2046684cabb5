#include "crash_reporting/scrub_pii_paths.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace norv::crash_reporting {
namespace {

std::string fnv1a_hex(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(hash));
  return text;
}

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_word_byte(unsigned char c) {
  // Bytes of multi-byte UTF-8 characters count as letters: "/home/jürgen" is one name.
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// The characters a path runs over: names on this system and on Windows often hold "-", "+", "%",
// "~" and "@" besides blanks, dots and brackets ("system-root", "c++", "a%20b", "PROGRA~1",
// "user@host").
bool is_path_byte(unsigned char c) {
  return is_word_byte(c) || c == '/' || c == '\\' || c == ' ' || c == '.' || c == '(' || c == ')' ||
         c == '-' || c == '+' || c == '%' || c == '~' || c == '@';
}

bool is_separator(unsigned char c) { return c == '/' || c == '\\'; }

bool is_name_start(unsigned char c) { return is_word_byte(c) || c == '.'; }

// The characters of an address's scheme besides letters and digits.
bool continues_scheme(unsigned char c) { return is_word_byte(c) || c == '+' || c == '-' || c == '.'; }

// The scanner over one text. Positions are byte offsets into it.
class path_scanner {
 public:
  explicit path_scanner(std::string_view text) : text_(text) {}

  std::string run() {
    std::string out;
    out.reserve(text_.size());
    std::size_t at = 0;
    while (at < text_.size()) {
      const bool drive = drive_at(at);
      if (!drive && !root_at(at)) {
        out += text_[at++];
        continue;
      }
      const candidate found = scan(at, drive);
      if (found.is_path()) {
        out += "path#";
        out += fnv1a_hex(text_.substr(at, found.path_end - at));
        at = found.path_end;
      } else {
        // No path starts inside a refused candidate either: one starting there would end where
        // this one ends and hold a subset of its names, drives and word characters.
        out.append(text_.substr(at, found.scan_end - at));
        at = found.scan_end;
      }
    }
    return out;
  }

 private:
  struct candidate {
    std::size_t scan_end = 0;  // the first byte that is not part of it
    std::size_t path_end = 0;  // just after its last word character
    std::optional<std::size_t> first_drive_colon;
    std::optional<std::size_t> second_name;  // where its second name begins

    bool is_path() const {
      return (first_drive_colon && *first_drive_colon + 1 < path_end) ||
             (second_name && *second_name < path_end);
    }
  };

  unsigned char at(std::size_t i) const {
    return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
  }

  // A letter, ":" and "\" (anywhere, as a Windows path was always found), or a letter that starts
  // a word, ":" and one "/" (not the last letter of a scheme, "ab:/x", nor an address, "x://y").
  bool drive_at(std::size_t i) const {
    if (!is_ascii_letter(at(i)) || at(i + 1) != ':') return false;
    if (at(i + 2) == '\\') return true;
    return at(i + 2) == '/' && at(i + 3) != '/' && (i == 0 || !continues_scheme(at(i - 1)));
  }

  bool slash_drive_at(std::size_t i) const { return drive_at(i) && at(i + 2) == '/'; }

  // "/" or "\\" before a name, where an absolute path may begin.
  bool root_at(std::size_t i) const {
    std::size_t name = i + 1;
    if (at(i) == '\\' && at(i + 1) == '\\') {
      name = i + 2;
    } else if (at(i) != '/') {
      return false;
    }
    if (!is_name_start(at(name))) return false;
    if (i == 0) return true;
    constexpr std::string_view file_scheme = "file://";
    if (i >= file_scheme.size() && text_.substr(i - file_scheme.size(), file_scheme.size()) == file_scheme)
      return true;
    const unsigned char before = at(i - 1);
    return before == ' ' || before == '(' || before == ')' || before == '\\' || !is_path_byte(before);
  }

  // Whether a path goes on over the blanks before `next`: not when a switch, a root or a drive
  // follows them (nor the end of the path's characters).
  bool continues_after_blanks(std::size_t next) const {
    const unsigned char c = at(next);
    if (c == '/' || drive_at(next)) return false;
    if (c == '-' && (is_ascii_letter(at(next + 1)) || at(next + 1) == '-')) return false;
    return next < text_.size() && is_path_byte(c);
  }

  candidate scan(std::size_t start, bool drive) const {
    candidate found;
    found.path_end = start;
    std::size_t names = 0;
    std::size_t i = start;
    if (drive) {
      found.first_drive_colon = start + 1;
      found.path_end = start + 1;
      i = start + 2;
    }
    while (i < text_.size()) {
      const unsigned char c = at(i);
      if (c == ' ') {
        std::size_t next = i;
        while (at(next) == ' ') ++next;
        if (!continues_after_blanks(next)) break;
        i = next;
        continue;
      }
      if (c == ':') {
        if (!(is_ascii_letter(at(i - 1)) && at(i + 1) == '\\')) break;
        if (!found.first_drive_colon) found.first_drive_colon = i;
        ++i;
        continue;
      }
      if (!is_path_byte(c) || (i > start && slash_drive_at(i))) break;
      if (is_separator(c) && is_name_start(at(i + 1)) && ++names == 2) found.second_name = i + 1;
      if (is_word_byte(c)) found.path_end = i + 1;
      ++i;
    }
    found.scan_end = i;
    return found;
  }

  std::string_view text_;
};

}  // namespace

std::string hash_file_paths(std::string_view text) { return path_scanner(text).run(); }

}  // namespace norv::crash_reporting
