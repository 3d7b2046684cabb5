/*
 * Flattens a command record into text, either by plain concatenation, which loses the argument
 * boundaries, or through protobuf's own debug form.
 */
#include "installer/command_line_text.h"

#include "foundation/strings/code_converter.h"

namespace norv::installer {

std::string process_command_line_text(const norv::protocol::installer::CommandLine& command) {
  std::string text = "\"" + command.executable() + "\"";
  // Executable "a b" with arguments "x" and "y z" gives "a b" x y z, where the last argument looks
  // like two.
  for (const std::string& argument : command.arguments()) text += " " + argument;
  return text;
}

std::string command_line_string(const norv::protocol::installer::CommandLine& command) {
  return process_command_line_text(command);
}

std::wstring console_user_command_line_text(const norv::protocol::installer::CommandLine& command) {
  std::string text = command.executable() + " ";
  // "app" with "-v" gives "app -v "; without arguments, "app " remains.
  for (const std::string& argument : command.arguments()) text += argument + " ";
  return utils::string::ToUtf16(text);
}

std::string command_line_log_text(const norv::protocol::installer::CommandLine& command) {
  return command.ShortDebugString();
}

}  // namespace norv::installer
