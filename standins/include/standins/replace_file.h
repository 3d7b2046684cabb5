#pragma once
// A whole small file put in place under a name in a folder open at a descriptor, for files that
// root writes where another account may have put something at the name first (a result file the
// caller names, a shortcut in a folder every user sees).
//
// The content goes into a new file beside the name: its name random, so nobody can have put a
// link there beforehand, and created exclusively without following links all the same, so a
// taken name is never opened, only another one drawn. It gets exactly the mode asked for, whatever
// the umask, is flushed to the disk and renamed over the name, and the folder is flushed after.
// What stood at the name is replaced as an entry, never written through: a link there is replaced
// itself, and what it led to stays as it was. A reader sees the old file or the new one, whole.
//
// Stateless; any thread. The folder's descriptor stays the caller's.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace standins {

// Puts `content` in place as the file `name` (a single name, no separator) of the folder open at
// `folder` (opened for reading with O_DIRECTORY; an O_PATH descriptor cannot be flushed). Returns
// 0, else the errno of the step that failed. When the rename did not happen, nothing is left
// beside the name; a failed flush of the folder after it is reported with the new file in place.
int replace_file_at(int folder, const std::string& name, std::string_view content, mode_t mode) noexcept;

}  // namespace standins
