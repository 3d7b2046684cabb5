#pragma once
// The grammar of one line of a feature-flag list file, matched in one pass over the line:
//
//   name, optional white space, "=", optional white space, value word, optional white space
//
// The name has at least two characters, begins and ends with a letter or digit, and holds only
// letters, digits, blanks, "." and "_" in between; it is returned exactly as written. The value
// word is one of true, 1, yes, on (true) or false, 0, no, off (false), in any letter case. White
// space is blank, tab, CR, LF, VT and FF; letters are ASCII letters. This is the language of the
// documented pattern (loaders.h, `line_pattern`); a scanner takes its place because a
// backtracking regular-expression engine needs time and stack in proportion to the line, and
// list files come from outside the process. Pure function; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace norv::util::feature_flags {

struct flag_line {
  std::string name;
  bool value = false;
};

// The flag a line sets, or nothing when the line does not follow the grammar.
std::optional<flag_line> parse_flag_line(std::string_view line);

}  // namespace norv::util::feature_flags
