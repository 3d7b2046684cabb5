#include "crash_reporting/scrub_pii.h"

#include <cstdint>
#include <cstdio>
#include <regex>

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
const std::regex& users_folder() {
  static const std::regex pattern(R"(\/Users\/[^\/]+\/?)", ECMAScript);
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

}  // namespace

std::string scrub_pii(std::string text) {
  text = std::regex_replace(text, secret_line(), "[line clipped after '$1']");
  text = std::regex_replace(text, machine_name(), "$1[machine-name]");
  text = std::regex_replace(text, html_tag(), "<html_tag_removed>");
  hash_windows_paths(text);
  text = std::regex_replace(text, users_folder(), "/Users/<name>/");
  return std::regex_replace(text, email_address(), kScrubbedEmailAddress);
}

}  // namespace norv::crash_reporting
