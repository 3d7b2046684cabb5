#pragma once
// Whether a program that the system starts later by its path (a service: the Service Control
// Manager runs its recorded path whenever it starts it; a library that regsvr32 loads) can be
// changed by anyone but root. The signature check of the installer (executable_check.h) holds for
// the file it checked at that moment; a file or folder that another account may write lets that
// account put its own program there afterwards, which then runs as root.
//
// The program is accepted only when the file and every folder above it are writable by root alone:
//   - none of them is a symbolic link, the file is a regular file and each folder a folder;
//   - each is owned by root or by the installer's own account (root on a real machine; the
//     account the tests run as otherwise), and has no group or other write bit; a folder that
//     others may write is accepted only when it is sticky (others can neither rename nor remove
//     the root-owned entry below it, as with /tmp);
//   - the walk goes up to the product's folder (norv::paths::install_root) when the program lies
//     inside it, else up to the system folder when it lies there (kernel drivers), else up to "/".
// A path that is relative or holds "." or ".." elements is refused: the walk must see the very
// folders the system walks. A program must be there and be a regular file; a path handed to a
// command as an argument may also be a folder or not be there yet (see below).
//
// Stateless; any thread.

#include <string>

namespace norv::installer {

// True when only root can change what `executable` (UTF-8 path text, native or Windows form)
// names; otherwise logs why at error level and returns false.
bool is_writable_by_root_alone(const std::string& executable);

// The same test for a path that a command is handed rather than the program it runs: the path may
// name a file or a folder, or nothing yet. A path that is not there is judged by the nearest folder
// above it that is: when only root can write that folder and those above it, only root can make
// anything below it. Logs why at error level when it refuses.
bool is_argument_writable_by_root_alone(const std::string& path);

}  // namespace norv::installer
