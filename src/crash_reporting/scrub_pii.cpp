#include "crash_reporting/scrub_pii.h"

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string_view>

namespace norv::crash_reporting {
namespace {

using std::regex_constants::ECMAScript;
using std::regex_constants::icase;

const std::regex& secret_line() {
  static const std::regex pattern("((?:password)|(?:token)|(?:username)).*", ECMAScript | icase);
  return pattern;
}
const std::regex& machine_name() {
  static const std::regex pattern(R"((\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ )(\S+))",
                                  ECMAScript);
  return pattern;
}
const std::regex& html_tag() {
  static const std::regex pattern("<[^>]*>", ECMAScript);
  return pattern;
}
const std::regex& windows_path() {
  static const std::regex pattern(R"([a-zA-Z]:\\+[\\\w .()]+[\w])", ECMAScript);
  return pattern;
}
const std::regex& email_address() {
  static const std::regex pattern(R"(\b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b)", ECMAScript);
  return pattern;
}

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

bool is_path_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '\\' || c == ' ' || c == '.' || c == '(' || c == ')';
}

// Where the search may resume after a token was put at `at`: a new match can begin before the
// token only as a drive letter and colon followed by path characters that run up to it, and
// path characters hold no colon; everything further back was searched already.
std::size_t resume_point(const std::string& text, std::size_t at) {
  std::size_t k = at;
  while (k > 0 && is_path_character(text[k - 1])) --k;
  return k >= 2 && text[k - 1] == ':' ? k - 2 : at;
}

// Replaces the first Windows path with its hash token, again and again until none is left, so
// that a path the token itself completes is hashed too. Resuming near the token instead of at
// the start keeps texts full of paths linear.
void hash_windows_paths(std::string& text) {
  std::size_t from = 0;
  std::smatch match;
  while (std::regex_search(
      text.cbegin() + static_cast<std::ptrdiff_t>(from), text.cend(), match, windows_path(),
      from == 0 ? std::regex_constants::match_default : std::regex_constants::match_prev_avail)) {
    const std::size_t at = from + static_cast<std::size_t>(match.position(0));
    const std::string token = "path#" + fnv1a_hex(match.str(0));
    text.replace(at, static_cast<std::size_t>(match.length(0)), token);
    from = resume_point(text, at);
  }
}

bool is_word_byte(unsigned char c) {
  // Bytes of multi-byte UTF-8 characters count as letters: "/home/jürgen" is one name.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// The characters a POSIX path runs over: those of a Windows path above with "/" for "\\", and
// those that names on this system often hold besides ("system-root", "c++", "a%20b", "x~",
// "user@host").
bool is_posix_path_byte(unsigned char c) {
  return is_word_byte(c) || c == '/' || c == ' ' || c == '.' || c == '(' || c == ')' || c == '-' ||
         c == '+' || c == '%' || c == '~' || c == '@';
}

bool is_name_start(const std::string& text, std::size_t at) {
  return at < text.size() && (is_word_byte(static_cast<unsigned char>(text[at])) || text[at] == '.');
}

// Whether the "/" at `at` may begin an absolute path: at the start of the text, after a blank or
// punctuation, or after "file://"; never inside a word, a relative path ("a/b", "./b", "~/b",
// "x-/b") or another address ("https://host/b").
bool may_begin_posix_path(const std::string& text, std::size_t at) {
  if (text[at] != '/' || !is_name_start(text, at + 1)) return false;
  if (at == 0) return true;
  constexpr std::string_view file_scheme = "file://";
  if (at >= file_scheme.size() && text.compare(at - file_scheme.size(), file_scheme.size(), file_scheme) == 0)
    return true;
  const auto before = static_cast<unsigned char>(text[at - 1]);
  return before == ' ' || before == '(' || before == ')' || (!is_posix_path_byte(before) && before != ':');
}

// Replaces every absolute POSIX path with the same token a Windows path gets, so that paths of
// this system (home folders, the system root, file names) leave the machine no more than Windows
// paths do. A path runs over the characters above up to its last word character, like a Windows
// path; its first part up to a blank must hold two elements ("/home/dave"), so that a lone
// "/tmp" or a command switch such as "/i" is left alone. One pass from left to right.
void hash_posix_paths(std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (!may_begin_posix_path(text, at)) {
      out += text[at++];
      continue;
    }
    std::size_t elements = 0;
    std::size_t first_part_end = at;
    while (first_part_end < text.size() && text[first_part_end] != ' ' &&
           is_posix_path_byte(static_cast<unsigned char>(text[first_part_end]))) {
      if (text[first_part_end] == '/' && is_name_start(text, first_part_end + 1)) ++elements;
      ++first_part_end;
    }
    if (elements < 2) {
      out.append(text, at, first_part_end - at);
      at = first_part_end;
      continue;
    }
    std::size_t end = first_part_end;
    while (end < text.size() && is_posix_path_byte(static_cast<unsigned char>(text[end]))) ++end;
    while (end > at && !is_word_byte(static_cast<unsigned char>(text[end - 1]))) --end;
    if (end == at) {  // dots and slashes only: no name to hide
      out.append(text, at, first_part_end - at);
      at = first_part_end;
      continue;
    }
    out += "path#" + fnv1a_hex(std::string_view(text).substr(at, end - at));
    at = end;
  }
  text = std::move(out);
}

bool starts_with_ignoring_case(const std::string& text, std::size_t at, std::string_view lower_case) {
  if (text.size() - at < lower_case.size()) return false;
  for (std::size_t i = 0; i < lower_case.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_case[i]) return false;
  }
  return true;
}

// Replaces the user name in "/Users/<name>/" in any letter case ("/users/", "/USERS/"): the
// users folder of Windows and of this system's root is found without regard to case. The name
// runs to the next "/" or the end of the text, which the replacement ends with either way.
void hide_users_folder_names(std::string& text) {
  constexpr std::string_view folder = "/users/";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (starts_with_ignoring_case(text, at, folder)) {
      std::size_t name_end = at + folder.size();
      while (name_end < text.size() && text[name_end] != '/') ++name_end;
      if (name_end > at + folder.size()) {
        out += "/Users/<name>/";
        at = name_end < text.size() ? name_end + 1 : name_end;
        continue;
      }
    }
    out += text[at++];
  }
  text = std::move(out);
}

}  // namespace

std::string scrub_pii(std::string text) {
  text = std::regex_replace(text, secret_line(), "[line clipped after '$1']");
  text = std::regex_replace(text, machine_name(), "$1[machine-name]");
  text = std::regex_replace(text, html_tag(), "<html_tag_removed>");
  hash_windows_paths(text);
  hash_posix_paths(text);
  hide_users_folder_names(text);
  return std::regex_replace(text, email_address(), kScrubbedEmailAddress);
}

}  // namespace norv::crash_reporting
