#pragma once
// Removes personal data from a text before it leaves the machine in a crash report: lines after a
// password, token or user-name keyword, the machine name in a time-stamped log header, HTML
// tags, file paths of Windows and of this system (each replaced by a stable hash, so that equal
// paths stay recognisable; scrub_pii_paths.h says what counts as one), the user name in
// /Users/<name>/ paths in any letter case (outside web addresses), and e-mail addresses. Each
// step is one pass over the text (no backtracking, no recursion), so the time grows with the
// text's length whatever it holds. Pure function; any thread.

#include <string>

namespace norv::crash_reporting {

// The placeholder that replaces every e-mail address.
inline constexpr const char* kScrubbedEmailAddress = "redacted@scrubbed.invalid";

std::string scrub_pii(std::string text);

}  // namespace norv::crash_reporting
