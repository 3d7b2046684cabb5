#pragma once
// norv::installer::installer: the depot installer. Its static operations need no installer
// object and keep no state of their own:
//
//   validate_executable     the signature check every executable passes before the installer
//                           runs it or registers it as a service (executable_check.h has the form
//                           that keeps the checked file open for the start)
//   run_command_detached    starts a launchable's command, as the console user when asked
//   fix_folder_permissions  gives a folder the product's default security
//
// Any thread may call them; run_command_detached impersonates on the calling thread for the
// length of a console-user start (see there).

#include <string>

#include "norv/common_protocol/installer.pb.h"

namespace norv::installer {

class installer {
 public:
  // True when the executable may be run. With `internal`, its signature must be valid and made
  // by the very certificate that signed the running program; without, any trusted signature
  // passes. An empty text, or a refused signature, is logged at error level.
  static bool validate_executable(const std::string& executable, bool internal);

  // Starts an expanded command (executable and arguments, each argument one argv element of the
  // child) as a detached process: as the console user in that user's session with the user's
  // environment when `as_console_user`, else like any child of this process (in the active
  // console session when this process runs as a service). With `wait`, returns only after the
  // child ended. Every failure is logged and ends the call; nothing is thrown.
  //
  // The executable's signature is checked (internal) and the checked file is the one started. A
  // command marked `is_system` skips the check only when its executable, made canonical, lies in
  // the system folder; elsewhere the mark is ignored.
  //
  // A console-user start impersonates the user on the calling thread and always reverts before
  // returning; nothing else may run on that thread meanwhile.
  static void run_command_detached(const norv::protocol::installer::CommandLine& command,
                                   bool as_console_user, bool wait);

  // With `recreate`: removes the folder with everything in it and creates it anew with the
  // product's default security. Without: secures the existing folder in place, refusing one
  // that is missing or a symbolic link. True when the folder ends with that security.
  static bool fix_folder_permissions(const std::string& folder, bool recreate);
};

}  // namespace norv::installer
