#pragma once
// The path step of the crash-report scrubber: every file path in a text becomes "path#" and the
// FNV-1a hash of its bytes in lower-case hexadecimal, so equal paths keep equal tokens and the
// report still shows where one path recurs.
//
// A path begins with
//   - a drive: a letter, ":" and "\" ("C:\x", also inside a word: "abcD:\x"), or a letter that
//     starts a word, ":" and "/" ("D:/Projects/x", "PATH=C:/x"); "scheme://..." is no drive;
//   - a root: "/" or "\" before a name (a word character or "."), "\\" before one (a UNC path),
//     "\\?\" (a long Windows path, "\\?\UNC\server\share"), or "//" before one (a share; after
//     "scheme:" it is an address's, "https://host/a", except after "file:" in any case);
//   - a variable before a separator: "%NAME%\", "$NAME/", "${NAME}/";
//   - a user's home folder: "~name/";
//   - "." or ".." before a separator: "./", ".\", "../", "..\" (build and tool output is full
//     of relative paths, "..\Users\<name>\x" among them).
// Roots, variables, home folders and relative starts begin a path where no word or relative path
// goes on into them: at the start of the text, after a blank, a bracket, ":", "=", a quote, a comma or anything
// else no path holds ("PATH=/usr/bin:/home/x" holds two), after "file://", and glued to a sign
// ("@/x", "+/x") or a command-line switch ("-I/x", "-o/x", "--sysroot/x") that begins a word. Never
// inside a word or a relative path ("a/b", "~/b", "and/or", "12/25/2024", "text/html"); a path glued
// to a sign inside a word ("x+/home/<name>/y") is left to the users-folder step
// (scrub_pii_patterns.h), which takes the name out wherever it stands.
//
// A path runs element by element. An element that a separator follows on its line is a folder
// name and is taken whole over whatever a file name may hold on Windows and on this system alike
// (anything but a control character and <>:"|?*): "C:\Users\ann O'Brien\x", "/home/ann&bob/x".
// Right after an opening sign (",", ";", "(", "[", "{", "'", "`", "=", "@", "+") a separator
// starts another path instead ("[/a/x,/b/y]", "'/a/x','/b/y'", "a.log; (/b/y)"), unless the
// element holds no more than a last element may ("/srv/c++/x", "/a/b(/c" go on as they did).
// The last element runs over word characters (bytes of multi-byte characters count as letters)
// and " .()-+%~@" only, and ends at its last word character ("a,C:\x\a.txt,b" keeps ",b").
//
// Blanks belong to names ("C:\Program Files", "/john smith/file.txt", a word that follows:
// "D:\a.log now"), except that a blank before something else ends the path: a root "/" (a switch
// "/S" too), a drive, a long UNC path, a variable, a home folder, a sign before a separator, or a
// switch "-v", "--quiet", a relative start "./", "../". So switches and the next path stay apart. Inside a path ":" continues
// only a drive with "\" ("X:\C:\ab" is one path); a drive with "/" or "\\?\" begins a new path.
//
// A drive or variable path needs a word character after its separator; a path from a root or a
// relative start needs two names ("/home/dave", "//host/share", "./bin/run", "../a/b"), so "/tmp",
// "./b", a switch "/i", a lone server "\\srv" and an address's path ("https://host/a/b") stay. A home folder is a path by itself: its name is a
// user's.
//
// One pass from left to right: each byte is looked at a bounded number of times, so the time
// grows with the text's length. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace norv::crash_reporting {

std::string hash_file_paths(std::string_view text);

// Whether `text` from `at` begins like a path whatever stands before it: "/" or "\", a drive
// ("C:\", "D:/"), a variable, a home folder, "." or ".." before a separator ("%TEMP%\",
// "$HOME/", "${HOME}/", "~ann/", "../"), "file:" in any case before a separator, or a sign ("@", "+", "=") or a
// switch ("-I", "--sysroot") glued to a separator or a drive. Looks at a bounded stretch after
// `at` (a variable's or a name's length at most).
bool begins_file_path(std::string_view text, std::size_t at);

}  // namespace norv::crash_reporting
