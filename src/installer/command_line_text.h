#pragma once
// The text forms of a CommandLine record, for log lines. A started process never gets one of
// these texts: it gets one argv element per argument (norv::platform::Process), so an argument
// that holds blanks stays one argument. None of the forms quotes or escapes an argument.
//
// Stateless; any thread may call them.

#include <string>

#include "norv/common_protocol/installer.pb.h"

namespace norv::installer {

// The platform process object's form: "\"<executable>\"" and " <argument>" for each argument.
std::string process_command_line_text(const norv::protocol::installer::CommandLine& command);

// The binary path text of a service (the same form): what the service record keeps and the logs
// show. The started service gets the argument list itself (windows::install_service's `argv`).
std::string command_line_string(const norv::protocol::installer::CommandLine& command);

// The console-user form: the executable without quotes and a blank, then each argument followed by
// a blank (the text ends in a blank). Empty when the record holds text that is not valid UTF-8.
std::wstring console_user_command_line_text(const norv::protocol::installer::CommandLine& command);

// The record's single-line protocol-buffer text form.
std::string command_line_log_text(const norv::protocol::installer::CommandLine& command);

}  // namespace norv::installer
