#pragma once
// The system root: the one folder under which all machine state of the stand-in platform lives
// (the Windows folders, the registry database, named objects, pipes, journals).
//
// The root is, in order: the process override set by tests, else $NORV_SYSTEM_ROOT, else
// $XDG_DATA_HOME/norv/system-root (~/.local/share when XDG_DATA_HOME is unset). It must be an
// absolute path without blank, double quote or backslash, because the plug-in installer puts
// folders of the root unquoted into command lines.
//
// The root holds the whole machine, and code that runs as root keeps, runs and records what lies
// below it. So the first time a process asks for a root, the root is judged by the root-only walk
// from "/" (root_only_walk.h, in its default mode): it must be a folder of root or of this
// process's own account that no other account may write, with every folder above it held to the
// same rule, a sticky one (/tmp) passing on the way. A root that fails is refused with an error
// that names it; one that passes is not walked again in this process. A missing root is judged by
// the folder it would be made in, and judged itself once it is there. Every program judges its
// root as it starts (usable_at_start); the walk's strict mode (sticky_folders::refuse) relies on
// that for what it lets pass above the root.
//
// A missing root is made in one place, ensure_made, which everything that makes folders or files
// in the root calls first. Between a judgement and a mkdir another account can make a folder at
// the root's name (in /tmp, once a reboot or a cleaner emptied it); so each folder is made in the
// folder the walk judged, and a name found taken is judged as at the start before anything is
// made in it: another account's root is refused with the same error.
//
// Any thread may call these functions.

#include <filesystem>
#include <string>

#include "standins/unique_fd.h"

namespace standins::root {

// The root in force. Throws std::runtime_error when it is not a usable path, or when another
// account could change it (as above).
std::filesystem::path path();

// For a program's start, before it does anything else: whether its root may be used, made as
// ensure_made makes it when it is missing, so that a root another account takes at any step of
// its making is refused here, at the start, and not deep inside the program's first use of it.
// When not, the reason goes to standard error as "<program>: <why>" and the program should end at
// once with a failure status, writing nothing (its exit-code file would lie in that root).
bool usable_at_start(const char* program) noexcept;

// Whether `text` is acceptable as a root; on refusal `why` says what is wrong.
bool is_valid(const std::string& text, std::string* why = nullptr);

// Test support: a process-wide override that wins over the environment. Set it before threads
// that read the root start; clear it to fall back to the environment.
void set_for_testing(const std::filesystem::path& root);
void clear_override();

// A number that changes whenever the override is set or cleared, so that a per-root cache can
// tell at the cost of an atomic load that the root may have changed. A change made only through
// the environment is not counted.
unsigned generation() noexcept;

// The root in force, there and judged: when it is missing, this process makes it, with the folders
// above it that are missing, each with mode 0755 whatever the umask, one at a time in the folder
// the walk from "/" judged (root_only_walk.h). Whatever stands at a name once it is taken, made
// here or by another process meanwhile, is judged as path() judges before anything is made below
// it: a root another account made first is refused with path()'s error (std::runtime_error), and
// nothing is made in it. A failure to make a folder throws std::filesystem::filesystem_error.
std::filesystem::path ensure_made();

// The folder that the root in force is made in, there and judged, for a script that removes the
// root and makes it again itself (scripts/demo): its missing folders are made as ensure_made makes
// them, and it is judged as the way to the root is judged (root's or this account's, writable by
// no other account but for a sticky one such as /tmp, every folder above it likewise, no link but
// one of root's or this account's). A refusal throws std::runtime_error with path()'s line, naming
// the root and the folder at fault, as does a root without a folder above it ("/"). The root itself
// is neither judged nor made: whatever stands at its name is the caller's to remove.
std::filesystem::path ensure_parent_made();

// Makes the root as ensure_made does, then the folders of the layout that are missing (the
// Windows folders and .system/), each with mode 0755 whatever the umask (layout_files.h).
void ensure_layout();

// The root in force, judged as path() judges it and there: a descriptor (O_PATH) of the very
// folder the walk judged, a base for openat. Invalid while the root is missing (nothing is made);
// throws as path() does for a root that is refused.
unique_fd judged_folder();

// The entry `relative` (plain names below the root, no "..") of the root in force, opened with
// `flags` (O_NOFOLLOW and O_CLOEXEC are added) through the descriptor of the very folder that was
// judged as the root, never by its path and never through a link on the way. Invalid, with errno
// set, when the root is missing (nothing is made) or has no such entry; throws as path() does for
// a root that is refused. For what the stand-ins read from the root before they may trust it: the
// fault file, the machine's description.
unique_fd open_below(const std::filesystem::path& relative, int flags);

// Frequently used folders of the root.
std::filesystem::path system_folder();  // <root>/.system
std::filesystem::path users_folder();   // <root>/Users

}  // namespace standins::root
