#pragma once
// Whether a file or folder can be changed by an account other than root, for code that runs as
// root and hands what it finds to something that trusts it (starts a program, imports a
// certificate, copies plug-in files where every user's applications load them). Anyone who could
// replace such an object would have root run or install their own.
//
// An object may be used only when
//   - it is not a symbolic link, and is a regular file or a folder as asked;
//   - it is owned by root or by this process's own account (root on a real machine; the account
//     the tests run as otherwise);
//   - it has no group or other write bit. A folder on the way to the object used (one of the
//     object's parents) that others may write passes when it is sticky: others can then neither
//     rename nor remove the entry below it, which was itself found owned by root or this account
//     (as with /tmp). A folder whose every entry is used (a folder copied whole) has no such
//     exception: others could add entries to it. Nor has anything root records to open again
//     later by its path (sticky_folders::refuse): the exception lasts only while the entry below
//     exists, and once it is gone (a reboot or a cleaner empties /tmp) anyone may make it again.
// Every folder from "/" down to the object is checked (root_only_walk.h), so that no account but
// root can rename a folder on the way and put another in its place.
//
// Stateless; any thread.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace standins::root_only {

enum class object_kind : std::uint8_t {
  file,            // a regular file
  folder_on_path,  // a folder one of whose entries is used
  whole_folder,    // a folder all of whose entries are used
};

// Whether a sticky folder that others may write passes as a folder on the way.
enum class sticky_folders : std::uint8_t {
  pass,    // what is used now, through the descriptors the walk hands back
  refuse,  // what is recorded, registered or deferred, and opened later by its path
};

// Why another account could change the object that `info` (from fstat or an lstat-like call)
// describes, as a short phrase ("a link", "writable by other accounts"), or null when none can.
const char* objection(const struct stat& info, object_kind kind,
                      sticky_folders sticky = sticky_folders::pass);

}  // namespace standins::root_only
