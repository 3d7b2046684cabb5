#pragma once
// Splits version text into its parts by the version grammar
//
//   ^(\d*)\.?(\d*)\.?(\d*)\.?(\d*)
//    (?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?
//    (?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$
//
// with the parts that grammar's first match gives, but in one pass without backtracking or
// recursion: version texts come from server documents, payload files and peers, and a
// backtracking matcher takes time (and stack) that grows with the length of the text.
// Pure function; any thread may call it.

#include <array>
#include <optional>
#include <string_view>

namespace utils::version {

// Views into the text given to MatchVersionText; a part that took no text is empty.
struct VersionTextParts {
  std::array<std::string_view, 4> components;  // digit runs, possibly empty
  std::string_view pre_release;                // after "-", without it
  std::string_view build;                      // after "+", without it
};

// The parts of `text`, or nothing when the grammar does not match it whole. It says nothing
// about the values: empty or out-of-range components are the caller's to judge.
std::optional<VersionTextParts> MatchVersionText(std::string_view text);

}  // namespace utils::version
