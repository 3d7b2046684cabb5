#pragma once
// The installer's logging when an outside host drives it (the exported functions): loads the
// feature flags as the program's start-up does (creating the store when there is none) and sets
// up the logging controller, logger name "installer".
//
// With a folder, the log goes to one file directly in it, named from the current UTC time, the
// stem "norvcorvidaplus_installer" and the process id, and user logging is switched on; the
// folder comes back unchanged once that file is made there. A folder that another account could
// read or redirect the log in is refused before anything is set up: a name with ".." elements
// (the kernel would take ".." from wherever a link before it leads, not from the folder the text
// names), one below a folder that another account could change (every folder from "/" down is
// judged by the root-only walk), another account's own folder, whatever its mode, there at the
// start or made by that account while the set-up makes the folder (a missing folder is made
// owner-only, in the folder the walk judged), or a folder of this account's that other accounts
// may write (a shared folder such as /tmp, sticky or not), whose mode then stays as it was. A
// link of this account's at the folder's name is followed, judged as the folder it names, and
// kept; the log goes to that folder. The folder used is made owner-only, and the log file is
// made new there: a file that stands at its name is never opened, and the folder is refused. A
// refusal, and a set-up that made no log file there, throw std::runtime_error
// "Log folder refused, nothing is logged to a file there: <folder> (<folder at fault> is
// <reason>)". Without one, logging is set up only when the flag
// "logging_enabled" is on (an existing controller is released first), with the options the flags
// give and the default log file; the answer is that file's folder, or empty text when nothing was
// set up.
//
// The store and the controller stay until the process ends. The controller is a process
// singleton: a second set-up with a folder throws std::runtime_error "Singleton instance already
// created.". Call from one thread at a time.

#include <string>

namespace norv::installer {

std::string initialize_logger(const std::string& folder);

}  // namespace norv::installer
