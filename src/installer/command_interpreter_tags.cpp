#include "installer/command_interpreter_tags.h"

#include <set>
#include <vector>

#include "installer/launch_selection.h"

namespace norv::installer {

bool is_command_interpreter(const norv::protocol::installer::CommandLine& command) {
  return to_lower(command.executable()).find("cmd.exe") != std::string::npos;
}

std::optional<std::string> tag_with_shell_syntax(const norv::protocol::installer::CommandLine& command,
                                                 const tag_map& tags) {
  if (!is_command_interpreter(command)) return std::nullopt;
  // Expansion may insert a value that itself holds another key, which is expanded in turn: walk
  // every key reachable from the arguments, each once, so the walk ends for any map.
  std::vector<const std::string*> texts;
  for (const std::string& argument : command.arguments()) texts.push_back(&argument);
  std::set<std::string> seen;
  while (!texts.empty()) {
    const std::string& text = *texts.back();
    texts.pop_back();
    for (const auto& [key, value] : tags) {
      if (key.empty() || seen.count(key) != 0 || text.find(key) == std::string::npos) continue;
      if (value.find_first_of("&|<>^%\"'") != std::string::npos) return key;
      seen.insert(key);
      texts.push_back(&value);
    }
  }
  return std::nullopt;
}

}  // namespace norv::installer
