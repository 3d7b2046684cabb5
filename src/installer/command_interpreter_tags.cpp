/*
 * Checks the tag values that a cmd.exe command's arguments lead to, giving the shared tag search
 * the argument texts and a character test.
 */
#include "installer/command_interpreter_tags.h"

#include <utility>
#include <vector>

#include "installer/launch_selection.h"
#include "installer/tag_reach.h"

namespace norv::installer {

bool is_command_interpreter(const norv::protocol::installer::CommandLine& command) {
  return to_lower(command.executable()).find("cmd.exe") != std::string::npos;
}

std::optional<std::string> tag_with_shell_syntax(const norv::protocol::installer::CommandLine& command,
                                                 const tag_map& tags) {
  if (!is_command_interpreter(command)) return std::nullopt;
  std::vector<const std::string*> texts;
  // These pointers borrow the command's own strings, so it must stay unchanged until the search
  // returns.
  for (const std::string& argument : command.arguments()) texts.push_back(&argument);
  return first_reached_key(std::move(texts), tags, [](const std::string&, const std::string& value) {
    // The value "a&b" matches; "My Data" does not, as blanks are not in the set.
    return value.find_first_of("&|<>^%\"'") != std::string::npos;
  });
}

}  // namespace norv::installer
