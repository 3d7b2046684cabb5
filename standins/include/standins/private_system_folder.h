#pragma once
// Folders of the root's .system that are the running account's alone (mode 0700), for what the
// system's processes coordinate through: the lock files of .system/locks and the SQLite databases
// of .system/databases. Another account could take a lock (flock or a byte-range lock) on any
// file it can open, and so hold root's processes up for as long as it likes, or make an attempt
// that does not wait fail; in such a folder it can open nothing.
//
// No state; any thread.

#include <system_error>

#include "standins/unique_fd.h"

namespace standins::root {

// The folder .system/`name` (a plain file name) of the root in force, made when missing (with the
// root and .system, each as their makers make them), opened through the descriptor of the folder
// judged as the root, never through a link. It must be a real folder of this account that no other
// account could write in: one an older run left readable to others is narrowed to 0700; one others
// could write in is refused (they could have put a file of theirs there). So is the folder when
// others may write in .system (they could put a folder of theirs at its name). Invalid, with `error`
// set, when the folder cannot be had (permission_denied for a refused root or folder).
unique_fd open_private_system_folder(const char* name, std::error_code& error);

}  // namespace standins::root
