/*
 * Answers, from the arguments alone, whether a launchable runs and whether a command belongs to
 * the Windows Installer; the text helpers at the end work on copies and leave their input
 * unchanged.
 */
#include "installer/launch_selection.h"

#include "foundation/strings/string_utils.h"
#include "protocol/launch_mask.h"

namespace norv::installer {

namespace schema = norv::protocol::installer;

// An example with mask 18, which is 16 for manual plus 2 for update: it matches kind 1 started
// manually, but an automatic update needs the bit 32, as in 34.
bool launch_condition_met(std::int32_t conditional_mask, std::int32_t launch_kind, bool is_automatic) {
  const auto initiator = is_automatic ? schema::LaunchInitiator::automatic : schema::LaunchInitiator::manual;
  switch (launch_kind) {
    case kLaunchKindInstall:
      return schema::LaunchMaskMatches(conditional_mask, schema::LaunchOccasion::install, initiator);
    case kLaunchKindUpdate:
      return schema::LaunchMaskMatches(conditional_mask, schema::LaunchOccasion::update, initiator);
    case kLaunchKindRestart:
      return schema::LaunchMaskMatches(conditional_mask, schema::LaunchOccasion::restart, initiator);
    default:
      // An unnamed kind requires every bit below the sign, which only UNCONDITIONAL holds.
      return (conditional_mask & schema::Installer::Launchable::UNCONDITIONAL) ==
             schema::Installer::Launchable::UNCONDITIONAL;
  }
}

bool is_msiexec_command(const schema::CommandLine& command) {
  constexpr const char* kMsiexec = "msiexec.exe";
  const std::string executable = to_lower(command.executable());
  if (executable.find(kMsiexec) != std::string::npos) return true;
  if (executable.find("cmd.exe") == std::string::npos) return false;
  for (const std::string& argument : command.arguments())
    if (to_lower(argument).find(kMsiexec) != std::string::npos) return true;
  return false;
}

bool is_integration_install_without_plugin_path(const std::set<std::string>& file_groups,
                                                const tag_map& tags) {
  if (file_groups.count("integration_install") == 0) return false;
  const auto plugin_path = tags.find("{plugin_path}");
  return plugin_path != tags.end() && plugin_path->second.empty();
}

std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string result = text;
  // An empty text is found at each position, so without this return the loop would not end.
  if (from.empty()) return result;
  // Turning "a" into "aa" in "aaa" finds matches at 0, 2 and 4, each time stepping over the two
  // inserted letters, and ends with "aaaaaa".
  for (auto at = result.find(from); at != std::string::npos; at = result.find(from, at + to.size()))
    result.replace(at, from.size(), to);
  return result;
}

std::string to_lower(const std::string& text) { return utils::string::ToLower(text); }

}  // namespace norv::installer
