#pragma once
// What xlog writes about the running process: the executable's path, its short name, the user
// name (to hide it in logged paths) and the process start time. Each is read once and kept.
// Any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace xlog {

// The executable's path as UTF-8 (at most 300 bytes are kept).
const std::string& executable_path();

// After the last "\" or "/" of the executable's path, the ASCII letters and digits of the file
// name up to its first ".", at most 19 characters.
std::string process_short_name(const std::string& path);

// The account name of the user as UTF-8.
const std::string& user_name();

// `text` with each occurrence of the user name replaced by "<user>" (left to right).
std::string hide_user_name(std::string text);

// The process's start time as seconds since 1 January 1970, when it can be read.
std::optional<std::int64_t> process_start_time();

}  // namespace xlog
