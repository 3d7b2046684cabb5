#include "crash_reporting/scrub_pii.h"

#include <regex>
#include <string_view>

#include "crash_reporting/scrub_pii_paths.h"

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
const std::regex& email_address() {
  static const std::regex pattern(R"(\b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b)", ECMAScript);
  return pattern;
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
  text = hash_file_paths(text);
  hide_users_folder_names(text);
  return std::regex_replace(text, email_address(), kScrubbedEmailAddress);
}

}  // namespace norv::crash_reporting
