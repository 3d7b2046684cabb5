#pragma once
// The path step of the crash-report scrubber: every file path in a text becomes "path#" and the
// FNV-1a hash of its bytes in lower-case hexadecimal, so equal paths keep equal tokens and the
// report still shows where one path recurs.
//
// A path begins with
//   - a drive: a letter, ":" and "\" ("C:\x", also inside a word: "abcD:\x"), or a letter that
//     starts a word, ":" and "/" ("D:/Projects/x", "PATH=C:/x"); "scheme://..." is no drive;
//   - a root: "/" before a name (a word character or "."), or two backslashes before one (a UNC
//     path), at the start of the text, after a blank, a bracket, ":", "\" or anything no path
//     holds ("PATH=/usr/bin:/home/x" holds two), or after "file://"; never inside a word or a
//     relative path ("a/b", "./b", "~/b").
// It runs over word characters (bytes of multi-byte characters count as letters), "/", "\", and
// " .()-+%~@", and ends at its last word character. Blanks belong to names ("C:\Program Files",
// "/john smith/file.txt", a word that follows: "D:\a.log now"), except that a blank before "/"
// (a switch "/S" or a root), before a switch "-v" or "--quiet", or before a drive ends the path,
// so switches and the next path stay apart. Inside a path ":" continues only a drive with "\"
// ("X:\C:\ab" is one path); a letter that starts a drive with "/" begins a new path.
//
// A drive path needs a word character after its drive; a path from a root needs two names
// ("/home/dave"), so "/tmp", a switch "/i" and an address's path ("https://host/a/b") stay.
//
// One pass from left to right: the time grows with the text's length. Pure; any thread.

#include <string>
#include <string_view>

namespace norv::crash_reporting {

std::string hash_file_paths(std::string_view text);

}  // namespace norv::crash_reporting
