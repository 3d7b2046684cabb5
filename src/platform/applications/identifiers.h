#pragma once
// How installed applications are named: the full path of the executable as UTF-8 text with the
// ASCII capital letters made small (every other byte, UTF-8 sequences included, stays as it is).
// Such a text identifies an application; it is not meant to open the file on this case-sensitive
// file system: reach_file() gives the path that does. Pure functions; any thread.

#include <string>

#include "foundation/filesystem/path.h"

namespace norv::util::application {

std::string lowercase_ascii(std::string text);

// The path that reaches the file an identifier (or any path text the platform lower-cased) names:
// each element below the system root matched exactly, else by its one case-insensitive match,
// else kept as written (standins::path::resolve_case).
norv::filesystem::path reach_file(const norv::filesystem::path& identifier);

}  // namespace norv::util::application
