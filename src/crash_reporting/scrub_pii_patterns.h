#pragma once
// The fixed patterns of the crash-report scrubber besides paths (scrub_pii_paths.h). Each is
// found in one pass from left to right, so a long or hostile text costs time in proportion to
// its length and no stack, and each replaces every match, leftmost first, exactly as the
// ECMAScript regular expression beside it does with ASCII classes (\w is [A-Za-z0-9_], \s the
// six ASCII blanks, "." any byte but "\n" and "\r"). Pure functions; any thread.

#include <string>
#include <string_view>

namespace norv::crash_reporting {

// "((?:password)|(?:token)|(?:username)).*", ignoring ASCII case: from the keyword to the end of
// its line, replaced by "[line clipped after '<the keyword as written>']".
std::string clip_secret_lines(std::string_view text);

// "(\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ )(\S+)": the machine name after a
// time-stamped log header, replaced by "[machine-name]" (the header stays). What begins like a
// path there (begins_file_path in scrub_pii_paths.h: "/", "\", a drive, "%TEMP%\", "~ann/",
// "file:/", "-I/", ...) is no machine name: it is left whole to the path step, where taking its
// first blank-free piece would leave the rest of the path in the clear.
std::string hide_machine_names(std::string_view text);

// "<[^>]*>", replaced by "<html_tag_removed>".
std::string remove_html_tags(std::string_view text);

// The user name in a users folder: "/Users/<name>/" in any letter case ("/users/", "/USERS/"),
// with either separator ("\Users\<name>\"), and this system's "/home/<name>/" likewise. The
// folder is found wherever it stands, inside a relative path or glued to a word or a sign
// ("x+/home/<name>/y"), as the users folder of Windows and of this system's root is found without
// regard to case. The name runs to the next "/" or "\" or the end of its line; the replacement
// (the separator, "Users" or "home", the separator, "<name>" and the separator again) stands for
// the name and that separator. A web address ("https://host/users/42", from "scheme://" to the next
// blank, quote or angle bracket; "file://" is no web address) is left alone: its path is the
// server's.
std::string hide_users_folder_names(std::string_view text);

// "\b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b" (the range A-z takes "[\]^_`" too), replaced by
// `placeholder`.
std::string hide_email_addresses(std::string_view text, std::string_view placeholder);

}  // namespace norv::crash_reporting
