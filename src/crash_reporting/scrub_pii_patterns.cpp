#include "crash_reporting/scrub_pii_patterns.h"

#include <array>
#include <optional>

#include "crash_reporting/scrub_pii_paths.h"

namespace norv::crash_reporting {
namespace {

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_word(unsigned char c) { return is_letter(c) || is_digit(c) || c == '_'; }
constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool in_letter_range(unsigned char c) { return c >= 'A' && c <= 'z'; }
bool is_local_part_byte(unsigned char c) {
  return in_letter_range(c) || is_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_byte(unsigned char c) { return in_letter_range(c) || is_digit(c) || c == '.' || c == '-'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

unsigned char byte_at(std::string_view text, std::size_t at) {
  return at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
}

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view lower_case) {
  if (text.size() - at < lower_case.size()) return false;
  for (std::size_t i = 0; i < lower_case.size(); ++i)
    if (ascii_lower(text[at + i]) != lower_case[i]) return false;
  return true;
}

// \b: a word byte on one side of `at` and none on the other (outside the text counts as none).
bool word_boundary(std::string_view text, std::size_t at) {
  const bool before = at > 0 && is_word(byte_at(text, at - 1));
  const bool after = at < text.size() && is_word(byte_at(text, at));
  return before != after;
}

// How many bytes from `at` on pass `accepts`.
template <typename Accepts>
std::size_t run_length(std::string_view text, std::size_t at, Accepts accepts) {
  std::size_t end = at;
  while (end < text.size() && accepts(byte_at(text, end))) ++end;
  return end - at;
}

// The end of a log header "\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ " that begins
// at `at`. No class of it holds the byte that follows it, so each run is taken whole.
std::optional<std::size_t> log_header_end(std::string_view text, std::size_t at) {
  struct piece {
    bool (*accepts)(unsigned char);
    char then;
  };
  static constexpr piece kHeader[] = {
      {is_word, ' '},  {is_word, ' '},  {is_word, ' '},  {is_digit, ' '}, {is_digit, ' '},
      {is_digit, ':'}, {is_digit, ':'}, {is_digit, '.'}, {is_digit, ' '}, {is_digit, '.'},
      {is_digit, ' '}, {is_digit, '.'}, {is_digit, ' '},
  };
  for (const piece& next : kHeader) {
    const std::size_t length = run_length(text, at, next.accepts);
    if (length == 0 || byte_at(text, at + length) != static_cast<unsigned char>(next.then))
      return std::nullopt;
    at += length + 1;
  }
  return at;
}

// The end of an address's domain "[A-z0-9.-]+\.[A-z]{2,}\b" from `at`, tried as the regular
// expression tries it: the longest part before the last possible ".", then the longest ending.
// Each "." looks only at the letters up to the next one, so the whole costs one pass.
std::optional<std::size_t> domain_end(std::string_view text, std::size_t at) {
  const std::size_t end = at + run_length(text, at, is_domain_byte);
  for (std::size_t dot = end; dot-- > at + 1;) {
    if (text[dot] != '.') continue;
    for (std::size_t letters = run_length(text, dot + 1, in_letter_range); letters >= 2; --letters)
      if (word_boundary(text, dot + 1 + letters)) return dot + 1 + letters;
  }
  return std::nullopt;
}

constexpr bool is_path_separator(unsigned char c) { return c == '/' || c == '\\'; }

bool is_scheme_byte(unsigned char c) {
  return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// Whether the ":" at `colon` begins "://" after a scheme other than "file": a web address, whose
// path is the server's and names no folder of this machine. Each run of scheme characters is
// walked once, by the "://" that ends it.
bool starts_web_address(std::string_view text, std::size_t colon) {
  if (byte_at(text, colon + 1) != '/' || byte_at(text, colon + 2) != '/') return false;
  std::size_t scheme = colon;
  while (scheme > 0 && is_scheme_byte(byte_at(text, scheme - 1))) --scheme;
  if (scheme == colon || !is_letter(byte_at(text, scheme))) return false;
  return !(colon - scheme == 4 && starts_with_ignoring_case(text, scheme, "file"));
}

// The bytes the users-folder step acts on: separators, ":" (a web address may begin) and what
// ends a web address (blanks, quotes, angle brackets). One lookup passes over all others.
constexpr std::array<bool, 256> make_users_step_stops() {
  std::array<bool, 256> stops{};
  for (unsigned c = 0; c < 256; ++c)
    stops[c] = is_path_separator(static_cast<unsigned char>(c)) || c == ':' ||
               is_space(static_cast<unsigned char>(c)) || c == '"' || c == '<' || c == '>';
  return stops;
}

constexpr std::array<bool, 256> kUsersStepStops = make_users_step_stops();

// The users folder that the separator at `at` begins, with a separator after it, as the
// replacement spells it: "Users" for "/users/" or "\USERS\" in any letter case, "home" for
// "/home/" likewise; empty for anything else.
std::string_view users_folder_at(std::string_view text, std::size_t at) {
  struct folder {
    std::string_view lower_case;
    std::string_view spelling;
  };
  static constexpr folder kFolders[] = {{"users", "Users"}, {"home", "home"}};
  for (const folder& candidate : kFolders) {
    const std::size_t after = at + 1 + candidate.lower_case.size();
    if (starts_with_ignoring_case(text, at + 1, candidate.lower_case) && is_path_separator(byte_at(text, after)))
      return candidate.spelling;
  }
  return {};
}

}  // namespace

std::string clip_secret_lines(std::string_view text) {
  static constexpr std::string_view kKeywords[] = {"password", "token", "username"};
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t at = 0;
  while (at < text.size()) {
    // Most bytes begin no keyword: only "p", "t" and "u" in either case are looked at further.
    const char first = ascii_lower(text[at]);
    std::string_view keyword;
    if (first == 'p' || first == 't' || first == 'u')
      for (const auto candidate : kKeywords)
        if (starts_with_ignoring_case(text, at, candidate)) keyword = candidate;
    if (keyword.empty()) {
      ++at;
      continue;
    }
    out.append(text, copied, at - copied);
    out += "[line clipped after '";
    out += text.substr(at, keyword.size());
    out += "']";
    at += keyword.size();
    while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
    copied = at;
  }
  out.append(text, copied);
  return out;
}

std::string hide_machine_names(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // A header that matches from inside a word matches from the word's start as well, and the
    // search goes on after a machine name, which ends at a blank: only word starts need a try.
    const bool word_start = is_word(byte_at(text, at)) && (at == 0 || !is_word(byte_at(text, at - 1)));
    if (word_start) {
      const auto header_end = log_header_end(text, at);
      if (header_end && *header_end < text.size() && !is_space(byte_at(text, *header_end)) &&
          !begins_file_path(text, *header_end)) {
        out += text.substr(at, *header_end - at);
        out += "[machine-name]";
        at = *header_end + run_length(text, *header_end, [](unsigned char c) { return !is_space(c); });
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

std::string remove_html_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find('<', at);
    // Without a ">" after the first "<", none follows a later one either.
    const std::size_t close = open == std::string_view::npos ? open : text.find('>', open + 1);
    if (close == std::string_view::npos) break;
    out += text.substr(at, open - at);
    out += "<html_tag_removed>";
    at = close + 1;
  }
  out += text.substr(at);
  return out;
}

std::string hide_users_folder_names(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;       // text before this is in `out`
  bool in_web_address = false;  // from "scheme://" to the next blank, quote or angle bracket
  for (std::size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = byte_at(text, at);
    if (!kUsersStepStops[c]) continue;
    if (is_path_separator(c)) {
      if (in_web_address) continue;
      const std::string_view folder = users_folder_at(text, at);
      if (folder.empty()) continue;
      // The name ends at a separator or at the end of its line, never in a later line.
      const std::size_t name_start = at + folder.size() + 2;
      std::size_t name_end = name_start;
      while (name_end < text.size() && !is_path_separator(byte_at(text, name_end)) &&
             text[name_end] != '\n' && text[name_end] != '\r')
        ++name_end;
      if (name_end == name_start) continue;
      out.append(text, copied, at - copied);
      const char separator = static_cast<char>(c);
      out += separator;
      out += folder;
      out += separator;
      out += "<name>";
      // The separator after the name is replaced with it, unless it begins another users folder
      // ("/users/a/home/b/"): that one is looked at next.
      if (is_path_separator(byte_at(text, name_end)) && users_folder_at(text, name_end).empty()) {
        out += separator;
        copied = name_end + 1;
      } else {
        if (name_end == text.size() || !is_path_separator(byte_at(text, name_end))) out += separator;
        copied = name_end;
      }
      at = copied - 1;
    } else if (c == ':') {
      if (starts_web_address(text, at)) in_web_address = true;
    } else if (is_space(c) || c == '"' || c == '<' || c == '>') {
      in_web_address = false;
    }
  }
  out.append(text, copied);
  return out;
}

std::string hide_email_addresses(std::string_view text, std::string_view placeholder) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this is in `out`; the search goes on from here
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    // The local part runs from its start up to this "@" (the byte class holds no "@"), so the
    // leftmost start is the first word boundary in the run before it, within the search.
    std::size_t start = at;
    while (start > copied && is_local_part_byte(byte_at(text, start - 1))) --start;
    while (start < at && !word_boundary(text, start)) ++start;
    if (start == at) continue;
    const auto end = domain_end(text, at + 1);
    if (!end) continue;
    out += text.substr(copied, start - copied);
    out += placeholder;
    copied = *end;  // the domain holds no "@": the next one lies beyond it
  }
  out += text.substr(copied);
  return out;
}

}  // namespace norv::crash_reporting
