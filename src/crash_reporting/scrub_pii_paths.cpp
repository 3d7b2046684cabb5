#include "crash_reporting/scrub_pii_paths.h"

#include <array>
#include <cstdint>
#include <optional>

namespace norv::crash_reporting {
namespace {

std::string fnv1a_hex(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  // Lower-case hexadecimal without leading zeros ("0" for a zero hash).
  char digits[16];
  std::size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[hash & 0xf];
    hash >>= 4;
  } while (hash != 0);
  std::string text(count, '0');
  for (std::size_t i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
  return text;
}

// The classes of a byte that the scanner asks about, looked up in one table (the scan asks
// several of them for every byte of a path).
enum byte_class : std::uint16_t {
  kAsciiLetter = 1 << 0,
  kAsciiWord = 1 << 1,   // A-Z, a-z, 0-9, "_"
  kWord = 1 << 2,        // and the bytes of multi-byte UTF-8 characters: "/home/jürgen" is one name
  kPath = 1 << 3,        // what the last element of a path runs over
  kFolderName = 1 << 4,  // what a folder name is taken whole over
  kSeparator = 1 << 5,
  kOpeningSign = 1 << 6,
  kScheme = 1 << 7,           // what continues an address's scheme
  kPercentVariable = 1 << 8,  // what a "%NAME%" name holds
  kUserName = 1 << 9,         // what a "~name" holds
  kMayStart = 1 << 10,        // a separator, "%", "$", "~" or ".": what a root or prefix begins with
};

constexpr std::array<std::uint16_t, 256> make_byte_classes() {
  std::array<std::uint16_t, 256> classes{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint16_t k = 0;
    const auto is = [c](std::string_view set) {
      return set.find(static_cast<char>(c)) != std::string_view::npos;
    };
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) k |= kAsciiLetter;
    if ((k & kAsciiLetter) || (c >= '0' && c <= '9') || c == '_') k |= kAsciiWord;
    if ((k & kAsciiWord) || c >= 0x80) k |= kWord;
    // Names on this system and on Windows often hold "-", "+", "%", "~" and "@" besides blanks,
    // dots and brackets ("system-root", "c++", "a%20b", "PROGRA~1", "user@host").
    if ((k & kWord) || is("/\\ .()-+%~@")) k |= kPath;
    // What a file name may hold on Windows and on this system alike: anything but a separator,
    // a control character and <>:"|?*.
    if (c >= 0x20 && c != 0x7f && !is("/\\<>:\"|?*")) k |= kFolderName;
    if (is("/\\")) k |= kSeparator | kMayStart;
    // Signs after which a separator starts another path rather than ending a folder name: lists
    // ("a.txt,/b", "x','/y", "a; (/b"), assignments and response files ("=/x", "@/x", "+/x").
    if (is(",;([{'`=@+")) k |= kOpeningSign;
    if ((k & kWord) || is("+-.")) k |= kScheme;
    if ((k & kAsciiWord) || is("()")) k |= kPercentVariable;
    if ((k & kWord) || is(".-")) k |= kUserName;
    if (is("%$~.")) k |= kMayStart;
    classes[c] = k;
  }
  return classes;
}

constexpr std::array<std::uint16_t, 256> kByteClasses = make_byte_classes();

bool has(unsigned char c, byte_class k) { return (kByteClasses[c] & k) != 0; }

bool is_ascii_letter(unsigned char c) { return has(c, kAsciiLetter); }
bool is_ascii_word_byte(unsigned char c) { return has(c, kAsciiWord); }
bool is_word_byte(unsigned char c) { return has(c, kWord); }
bool is_path_byte(unsigned char c) { return has(c, kPath); }
bool is_separator(unsigned char c) { return has(c, kSeparator); }
bool is_folder_name_byte(unsigned char c) { return has(c, kFolderName); }
bool is_opening_sign(unsigned char c) { return has(c, kOpeningSign); }
bool is_name_start(unsigned char c) { return is_word_byte(c) || c == '.'; }
bool continues_scheme(unsigned char c) { return has(c, kScheme); }
bool is_percent_variable_byte(unsigned char c) { return has(c, kPercentVariable); }
bool is_user_name_byte(unsigned char c) { return has(c, kUserName); }

char lower_ascii(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Where a path begins and what it begins with.
enum class start_kind {
  none,
  drive,        // "C:\", "D:/"
  root,         // "/x", "\x", "\\server", "//server"
  long_prefix,  // "\\?\"
  variable,     // "%NAME%\", "$NAME/", "${NAME}/"
  user_folder,  // "~name/"
  relative,     // "./", ".\", "../", "..\"
};

struct path_start {
  start_kind kind = start_kind::none;
  std::size_t separator = 0;  // the separator after the start's prefix, where the scan goes on
  std::size_t path_end = 0;   // just after the prefix's last word character that is hashed anyway
};

// The scanner over one text. Positions are byte offsets into it.
class path_scanner {
 public:
  explicit path_scanner(std::string_view text) : text_(text) {}

  std::string run() {
    std::string out;
    out.reserve(text_.size());
    std::size_t copied = 0;  // text before this is in `out`
    std::size_t at = 0;
    while (at < text_.size()) {
      const path_start start = may_start(at) ? start_at(at) : path_start{};
      if (start.kind == start_kind::none) {
        ++at;
        continue;
      }
      const candidate found = scan(at, start);
      if (found.is_path()) {
        out.append(text_, copied, at - copied);
        out += "path#";
        out += fnv1a_hex(text_.substr(at, found.path_end - at));
        at = found.path_end;
        copied = at;
      } else {
        // No path starts inside a refused candidate either: one starting there would end where
        // this one ends and hold a subset of its names, drives, prefixes and word characters.
        at = found.scan_end > at ? found.scan_end : at + 1;
      }
    }
    out.append(text_, copied);
    return out;
  }

  // begins_file_path (scrub_pii_paths.h): what stands before `i` does not matter.
  bool begins_path(std::size_t i) const {
    if (is_separator(at(i)) || drive_shape_at(i) || variable_at(i, false) || user_folder_at(i, false) ||
        relative_separator(i))
      return true;
    if (starts_with_file_scheme(i) && is_separator(at(i + 5))) return true;
    const std::size_t glued = after_sign_or_switch(i);
    return glued != i && (is_separator(at(glued)) || drive_shape_at(glued));
  }

 private:
  struct candidate {
    std::size_t scan_end = 0;  // the first byte that is not part of it
    std::size_t path_end = 0;  // just after its last word character
    // The candidate is a path once a word character follows this (a drive's or a variable's
    // separator, a user folder's "~"): the earliest such position in it.
    std::optional<std::size_t> prefix_mark;
    std::optional<std::size_t> second_name;  // where its second name begins

    bool is_path() const {
      return (prefix_mark && *prefix_mark < path_end) || (second_name && *second_name < path_end);
    }

    void mark_prefix(std::size_t position) {
      if (!prefix_mark || position < *prefix_mark) prefix_mark = position;
    }
  };

  unsigned char at(std::size_t i) const {
    return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
  }

  bool starts_with_file_scheme(std::size_t i) const {
    constexpr std::string_view scheme = "file:";
    for (std::size_t k = 0; k < scheme.size(); ++k)
      if (lower_ascii(at(i + k)) != scheme[k]) return false;
    return true;
  }

  // "file://" (in any case) just before `i`.
  bool after_file_address(std::size_t i) const {
    return i >= 7 && at(i - 1) == '/' && at(i - 2) == '/' && starts_with_file_scheme(i - 7);
  }

  // A sign ("@", "+", "=") or a switch ("-I", "--sysroot") that begins a word and ends at `i`.
  bool after_sign_or_switch_at(std::size_t i) const {
    if (i == 0) return false;
    std::size_t word = i;
    if (at(i - 1) == '@' || at(i - 1) == '+' || at(i - 1) == '=') {
      word = i - 1;
    } else {
      // Each run of letters is walked once: it ends where the next separator, drive or prefix
      // asking about it stands.
      std::size_t letters = i;
      while (letters > 0 && is_ascii_letter(at(letters - 1))) --letters;
      if (letters == i || letters == 0 || at(letters - 1) != '-') return false;
      word = letters - 1;
      if (word > 0 && at(word - 1) == '-') --word;
    }
    return begins_word(word);
  }

  // Where a sign or a switch that starts at `i` ends ("@x" -> "x", "-Ix" -> "x"), or `i`.
  std::size_t after_sign_or_switch(std::size_t i) const {
    if (at(i) == '@' || at(i) == '+' || at(i) == '=') return i + 1;
    if (at(i) != '-') return i;
    std::size_t letters = at(i + 1) == '-' ? i + 2 : i + 1;
    const std::size_t first = letters;
    while (is_ascii_letter(at(letters))) ++letters;
    if (letters == first) return i;
    // "-IC:/x": the last letter may be a drive's.
    if (at(letters) == ':' && letters - first >= 2) return letters - 1;
    return letters;
  }

  // Nothing of a word or a relative path stands before `i`.
  bool begins_word(std::size_t i) const {
    if (i == 0) return true;
    const unsigned char before = at(i - 1);
    return before == ' ' || before == '(' || before == ')' || !is_path_byte(before);
  }

  // Where an absolute path, a variable or a user folder may begin: at a word's start, after
  // "\" or "file://", or glued to a sign or a switch ("=/x", "@/x", "-I/x").
  bool path_may_begin(std::size_t i, bool after_backslash) const {
    if (begins_word(i) || after_file_address(i)) return true;
    if (after_backslash && at(i - 1) == '\\') return true;
    return after_sign_or_switch_at(i);
  }

  // A letter, ":" and a separator, whatever stands before.
  bool drive_shape_at(std::size_t i) const {
    return is_ascii_letter(at(i)) && at(i + 1) == ':' && is_separator(at(i + 2));
  }

  // A letter, ":" and "\" (anywhere, as a Windows path was always found), or a letter that starts
  // a word, ":" and one "/" (not the last letter of a scheme, "ab:/x", nor an address, "x://y").
  bool drive_at(std::size_t i) const {
    if (!is_ascii_letter(at(i)) || at(i + 1) != ':') return false;
    if (at(i + 2) == '\\') return true;
    if (at(i + 2) != '/' || at(i + 3) == '/') return false;
    return i == 0 || !continues_scheme(at(i - 1)) || after_sign_or_switch_at(i);
  }

  bool slash_drive_at(std::size_t i) const { return drive_at(i) && at(i + 2) == '/'; }

  // "\\?\" before a name: a long Windows path, "\\?\C:\x" or "\\?\UNC\server\share".
  bool long_prefix_at(std::size_t i) const {
    return at(i) == '\\' && at(i + 1) == '\\' && at(i + 2) == '?' && at(i + 3) == '\\' &&
           is_name_start(at(i + 4));
  }

  // "/", "\", "\\" (a UNC path) or "//" (a share) before a name, where an absolute path may
  // begin. "//" after a scheme is an address's ("https://host/a"), except after "file:".
  bool root_at(std::size_t i) const {
    const unsigned char c = at(i);
    if (!is_separator(c)) return false;
    const bool doubled = at(i + 1) == c;
    if (!is_name_start(at(doubled ? i + 2 : i + 1))) return false;
    if (c == '/' && doubled && i >= 2 && at(i - 1) == ':' && continues_scheme(at(i - 2)))
      return i >= 5 && starts_with_file_scheme(i - 5);
    // A single "\" after another is a relative path's ("a\\b"), as JSON text writes it.
    return path_may_begin(i, !(c == '\\' && !doubled));
  }

  // "%NAME%", "$NAME" or "${NAME}" before a separator: the position of that separator.
  std::optional<std::size_t> variable_separator(std::size_t i) const {
    std::size_t end = i + 1;
    if (at(i) == '%') {
      while (is_percent_variable_byte(at(end))) ++end;
      if (end == i + 1 || at(end) != '%') return std::nullopt;
      ++end;
    } else if (at(i) == '$') {
      const bool braced = at(i + 1) == '{';
      if (braced) ++end;
      const std::size_t name = end;
      if (!is_ascii_letter(at(name)) && at(name) != '_') return std::nullopt;
      while (is_ascii_word_byte(at(end))) ++end;
      if (braced && at(end++) != '}') return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (!is_separator(at(end))) return std::nullopt;
    return end;
  }

  bool variable_at(std::size_t i, bool placed) const {
    return (at(i) == '%' || at(i) == '$') && variable_separator(i) && (!placed || path_may_begin(i, false));
  }

  // "~name" before a separator: the end of the name, or nothing.
  std::optional<std::size_t> user_folder_separator(std::size_t i) const {
    if (at(i) != '~' || !is_word_byte(at(i + 1))) return std::nullopt;
    std::size_t end = i + 1;
    while (is_user_name_byte(at(end))) ++end;
    if (!is_separator(at(end))) return std::nullopt;
    return end;
  }

  bool user_folder_at(std::size_t i, bool placed) const {
    return at(i) == '~' && user_folder_separator(i) && (!placed || path_may_begin(i, false));
  }

  // "." or ".." before a separator: the position of that separator.
  std::optional<std::size_t> relative_separator(std::size_t i) const {
    if (at(i) != '.') return std::nullopt;
    const std::size_t after_dots = at(i + 1) == '.' ? i + 2 : i + 1;
    if (!is_separator(at(after_dots))) return std::nullopt;
    return after_dots;
  }

  bool relative_at(std::size_t i, bool placed) const {
    return relative_separator(i) && (!placed || path_may_begin(i, false));
  }

  // A quick test that most bytes fail: only a separator, "%", "$", "~", "." or a letter before
  // ":" may begin a path.
  bool may_start(std::size_t i) const { return has(at(i), kMayStart) || at(i + 1) == ':'; }

  path_start start_at(std::size_t i) const {
    path_start start;
    const unsigned char c = at(i);
    if (is_ascii_letter(c)) {
      if (drive_at(i)) start = {start_kind::drive, i + 2, i + 1};
    } else if (c == '\\' && long_prefix_at(i) && path_may_begin(i, true)) {
      start = {start_kind::long_prefix, i + 3, i};
    } else if (is_separator(c)) {
      if (root_at(i)) start = {start_kind::root, i, i};
    } else if (c == '%' || c == '$') {
      const auto separator = variable_separator(i);
      if (separator && path_may_begin(i, false)) start = {start_kind::variable, *separator, i};
    } else if (c == '~') {
      const auto separator = user_folder_separator(i);
      if (separator && path_may_begin(i, false)) {
        std::size_t name_end = *separator;
        while (!is_word_byte(at(name_end - 1))) --name_end;
        start = {start_kind::user_folder, *separator, name_end};
      }
    } else if (c == '.') {
      const auto separator = relative_separator(i);
      if (separator && path_may_begin(i, false)) start = {start_kind::relative, *separator, i};
    }
    return start;
  }

  // Whether what follows a run of blanks, at `next`, starts something else: another path (a
  // root "/", a drive, a long UNC path, a variable, a user folder, "./" or "../", a sign before
  // a separator) or a switch ("-v", "--quiet").
  bool something_else_after_blanks(std::size_t next) const {
    const unsigned char c = at(next);
    if (c == '/' || drive_at(next) || long_prefix_at(next) || variable_at(next, true) ||
        user_folder_at(next, true) || relative_at(next, true))
      return true;
    if ((c == '@' || c == '+' || c == '=') && (is_separator(at(next + 1)) || drive_at(next + 1))) return true;
    return c == '-' && (is_ascii_letter(at(next + 1)) || at(next + 1) == '-');
  }

  // A prefix inside a candidate that would begin a path of its own: the candidate is a path on
  // the same terms.
  void note_prefix(std::size_t i, candidate& found) const {
    const unsigned char c = at(i);
    if (c == '%' || c == '$') {
      const auto separator = variable_separator(i);
      if (separator && path_may_begin(i, false)) found.mark_prefix(*separator);
    } else if (c == '~' && user_folder_at(i, true)) {
      found.mark_prefix(i);
    }
  }

  // The path from `begin`: its separators and elements in turn. An element that a separator
  // follows on its line is a folder name, taken whole over what a file name may hold (unless
  // that separator comes right after an opening sign, where another path starts). Any other
  // element is the last: it runs over path bytes only and ends after its last word character.
  candidate scan(std::size_t begin, const path_start& start) const {
    candidate found;
    found.path_end = start.path_end;
    if (start.kind == start_kind::drive || start.kind == start_kind::variable)
      found.mark_prefix(start.separator);
    if (start.kind == start_kind::user_folder) found.mark_prefix(begin);
    std::size_t names = 0;
    std::size_t i = start.separator;
    for (;;) {
      while (is_separator(at(i))) {
        if (i > begin && long_prefix_at(i)) {
          found.scan_end = i;
          return found;
        }
        if (is_name_start(at(i + 1)) && ++names == 2) found.second_name = i + 1;
        ++i;
      }
      const std::optional<std::size_t> next = scan_element(begin, i, found);
      if (!next) return found;
      i = *next;
    }
  }

  // One element from `i`: the separator after it when the path goes on there, or nothing when
  // the path ends in it (`found` then holds its end).
  std::optional<std::size_t> scan_element(std::size_t begin, std::size_t i, candidate& found) const {
    // Two readings at once: the last element's (path bytes only), while `last_alive`, and the
    // folder name's (what a file name may hold), until a separator shows which one holds.
    bool last_alive = true;
    std::size_t last_end = i;
    std::size_t last_path_end = found.path_end;
    std::size_t folder_path_end = found.path_end;
    std::size_t j = i;
    const auto end_last_reading = [&](std::size_t stop) {
      if (last_alive) {
        last_alive = false;
        last_end = stop;
      }
    };
    for (;;) {
      const unsigned char c = at(j);
      // Most bytes of a path: a word character that no ":" follows (no drive starts there).
      if (is_word_byte(c) && at(j + 1) != ':') {
        folder_path_end = j + 1;
        if (last_alive) last_path_end = j + 1;
        ++j;
        continue;
      }
      if (j >= text_.size()) break;
      if (c == ' ') {
        std::size_t next = j;
        while (at(next) == ' ') ++next;
        if (next >= text_.size() || something_else_after_blanks(next)) break;
        if (!is_path_byte(at(next))) end_last_reading(j);
        j = next;
        continue;
      }
      if (c == ':') {
        // "X:\C:\ab" is one path: a drive inside the last element's reading goes on.
        if (last_alive && is_ascii_letter(at(j - 1)) && at(j + 1) == '\\') {
          found.mark_prefix(j + 1);
          found.path_end = folder_path_end;
          return j + 1;
        }
        break;
      }
      if (is_separator(c)) {
        if (!last_alive && is_opening_sign(at(j - 1))) break;
        found.path_end = folder_path_end;
        return j;
      }
      if (!is_folder_name_byte(c) || (j > begin && slash_drive_at(j))) break;
      if (last_alive && !is_path_byte(c)) end_last_reading(j);
      note_prefix(j, found);
      if (is_word_byte(c)) {
        folder_path_end = j + 1;
        if (last_alive) last_path_end = j + 1;
      }
      ++j;
    }
    end_last_reading(j);
    found.scan_end = last_end;
    found.path_end = last_path_end;
    return std::nullopt;
  }

  std::string_view text_;
};

}  // namespace

std::string hash_file_paths(std::string_view text) { return path_scanner(text).run(); }

bool begins_file_path(std::string_view text, std::size_t at) { return path_scanner(text).begins_path(at); }

}  // namespace norv::crash_reporting
