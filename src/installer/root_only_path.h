#pragma once
// Whether a program or path that root uses later by its path (a service: the Service Control
// Manager runs its recorded path whenever it starts it; a library that regsvr32 loads; a path a
// command running as root is handed) can be changed by anyone but root. The signature check of the
// installer (executable_check.h) holds for the file it checked at that moment; a file or folder
// that another account may write lets that account put its own there afterwards, which root then
// runs or uses.
//
// The path is judged as it will be opened: the text is made a native path (Windows form
// converted) and its letter case resolved as the program start and the file calls resolve it
// (standins::path::resolve_case), so "<root>/users/Bob" is judged as the "<root>/Users/bob" that
// opens. Then it is walked from "/" (platform_security/root_only_walk.h): every folder on the way
// must be writable by root alone (or sticky, for what is used at once; sticky_folders says which),
// links on the way only root can change are followed, and the object itself must be:
//   - for a program: a regular file owned by root or the installer's own account (root on a real
//     machine; the account the tests run as otherwise), with no group or other write bit;
//   - for a path a command is handed: such a file, or such a folder (with no exception for a
//     sticky one: others could add entries to it), or nothing yet, when the nearest folder above
//     it that is there passes as such a folder: only root can then make anything below it.
// A path that is relative or holds "." or ".." elements is refused: the walk must see the very
// folders the system walks. Each refusal is logged at error level with its reason.
//
// What is recorded, registered or deferred (a service's program, a library regsvr32 registers, an
// uninstall command's paths) is used again later by its path, after /tmp may have been emptied and
// a folder of root's there made anew by another account: it is judged with sticky_folders::refuse.
//
// Stateless; any thread.

#include <optional>
#include <string>

#include "platform_security/root_only_objects.h"

namespace norv::installer {

using norv::util::platform::root_only::sticky_folders;

// The native path of `executable` (UTF-8 path text, native or Windows form), its letter case
// resolved, when only root can change the program there; otherwise nothing.
std::optional<std::string> root_only_program(const std::string& executable, sticky_folders sticky);
// Whether only root can change the program at `executable`, which is run later by its path (a
// service's program, which the manager starts whenever it likes).
inline bool is_writable_by_root_alone(const std::string& executable) {
  return root_only_program(executable, sticky_folders::refuse).has_value();
}

// The native path of `path`, its letter case resolved, when only root can change what it names or
// will name; otherwise nothing. The spelling returned is the one that was judged: hand it on in
// place of the text given.
std::optional<std::string> root_only_argument(const std::string& path, sticky_folders sticky);

}  // namespace norv::installer
