#pragma once
// Windows path text at the boundary: paths that arrive as Windows text (manifests, registry values
// written by other products, command lines, the literal folders of the plug-in installer) are
// converted once, where they enter, into native paths of the system root.
//
//   C:\a\b, C:, C:a (C in any case)  ->  <root>/a/b, <root>/, <root>/a
//   D:\a (any other drive letter)    ->  <root>/.drives/D/a
//   \\?\C:\a                         ->  as C:\a
//   \\server\share\..., \\?\UNC\...  ->  refused: empty path, last error 161 (ERROR_BAD_PATHNAME)
//   a\b                              ->  a/b (relative text stays relative)
//   text starting with "/"           ->  unchanged (converting twice changes nothing)
//
// Every "\" becomes "/" and runs of separators collapse; "." and ".." elements are kept so that the
// callers' own safety checks still see them. Text that is not valid UTF-8 is refused like a UNC
// path. Below the root, each element of a converted path is then matched without regard to case
// (see resolve_case), so "System32" and "system32" reach one folder, as they do on Windows.
//
// Pure functions of the text, the root and the file system; any thread may call them.

#include <filesystem>
#include <string_view>

namespace standins::path {

std::filesystem::path from_windows(std::string_view utf8_text);
std::filesystem::path from_windows(std::wstring_view text);

// Resolves the letter case of a native path below the system root, element by element: an entry
// of exactly that name wins, else the one existing entry whose name matches without regard to
// case, else the element stays as written (also when two or more entries match: an ambiguous name
// is never guessed). Elements after one that does not exist stay as written. The root itself is
// recognised also when its ASCII letters are in another case (identifiers lower-case whole paths)
// and is then written as it really is. A path outside the root, or a relative path, comes back
// unchanged. Letters compare by their Unicode lower case.
//
// Only text that came from Windows (converted by from_windows, or identifiers the platform
// lower-cased on purpose) is resolved this way; paths our own code builds are used as they are.
// The answer is the native path to open, store and report. Cost per element: one lstat, plus one
// listing of the folder only when no entry has exactly that name.
std::filesystem::path resolve_case(const std::filesystem::path& native);

}  // namespace standins::path
