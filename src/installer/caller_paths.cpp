#include "installer/caller_paths.h"

#include <utility>

#include "installer/root_only_path.h"
#include "installer/tag_reach.h"

namespace norv::installer {
namespace {

bool reaches_caller_key(const std::string& text, const tag_map& placeholders,
                        const std::set<std::string>& from_caller) {
  return first_reached_key(
             {&text}, placeholders,
             [&](const std::string& key, const std::string&) { return from_caller.count(key) != 0; })
      .has_value();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Whether `text` starts with a drive ("C:\", "c:/").
bool starts_with_drive(const std::string& text, std::size_t at = 0) {
  return text.size() >= at + 3 && is_ascii_letter(text[at]) && text[at + 1] == ':' &&
         is_separator(text[at + 2]);
}

// Whether a caller's text is one path or one word, all that a root command takes from a caller:
// none of the characters that no Windows file name holds (a double quote, a wildcard, a pipe, a
// ":" but the drive's), no "=" (a tool would read "X=<path>" as a setting) or ";" (a path list), no
// share ("\\host", "//host") and no second path after a blank ("<path> C:\x"). An apostrophe
// passes: file names hold it ("Bob's Tools"), and neither cmd.exe, nor the service manager, nor a
// program start splits or interprets it.
bool is_plain_caller_text(const std::string& text) {
  if (text.empty() || text.find_first_of("=;\"<>|*?") != std::string::npos) return false;
  const std::size_t colons_allowed = starts_with_drive(text) ? 1 : 0;
  std::size_t colons = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':') ++colons;
    if (text[i] == ' ' && i + 1 < text.size() &&
        (is_separator(text[i + 1]) || starts_with_drive(text, i + 1)))
      return false;
  }
  if (colons > colons_allowed) return false;
  return !(text.size() >= 2 && is_separator(text[0]) && is_separator(text[1]));
}

bool is_absolute_text(const std::string& text) { return !text.empty() && text.front() == '/'; }

// Why `expanded`, an executable or argument that took caller text, is refused under `trust`, or
// nothing when it passes; a path in it that passed is rewritten in the spelling that was judged.
std::optional<std::string> objection(std::string& expanded, caller_text_trust trust) {
  // The value of "NAME=path" ("TARGETDIR=/x", "--log=/x/a.log") is the path a tool takes.
  const auto equals = expanded.find('=');
  const bool has_value = equals != std::string::npos;
  const std::string value = has_value ? expanded.substr(equals + 1) : std::string();
  if (holds_parent_element(expanded) || (has_value && holds_parent_element(value)))
    return "holds a \"..\" element";
  if (trust == caller_text_trust::checked_program) return std::nullopt;

  const bool whole = is_absolute_text(expanded);
  if (whole || (has_value && is_absolute_text(value))) {
    const sticky_folders sticky =
        trust == caller_text_trust::root_command_started_now ? sticky_folders::pass : sticky_folders::refuse;
    const auto judged = root_only_argument(whole ? expanded : value, sticky);
    if (!judged) return "names a path that accounts other than root can change";
    expanded = whole ? *judged : expanded.substr(0, equals + 1) + *judged;
    return std::nullopt;
  }
  if (expanded.find_first_of("/\\") != std::string::npos) return "is a relative path";
  return std::nullopt;
}

}  // namespace

bool takes_caller_text(const std::string& text, const std::string& depot_folder, const install_tags& tags) {
  if (tags.from_caller.empty()) return false;
  return reaches_caller_key(text, expansion_placeholders(depot_folder, tags.map), tags.from_caller);
}

judged_command expand_judged_command(const norv::protocol::installer::CommandLine& command,
                                     const std::string& depot_folder, const install_tags& tags,
                                     caller_text_trust trust) {
  judged_command result{expand_command_line(command, depot_folder, tags.map), std::nullopt};
  if (tags.from_caller.empty()) return result;
  const tag_map placeholders = expansion_placeholders(depot_folder, tags.map);
  // Judges the text `written` expanded to `expanded`; true when it passes.
  const auto judge = [&](const std::string& written, std::string& expanded) {
    if (!reaches_caller_key(written, placeholders, tags.from_caller)) return true;
    const auto not_plain = [&](const std::string& key, const std::string& value) {
      return tags.from_caller.count(key) != 0 && !is_plain_caller_text(value);
    };
    if (trust != caller_text_trust::checked_program &&
        first_reached_key({&written}, placeholders, not_plain)) {
      result.refusal = caller_path_refusal{expanded, "takes a caller's text that is not one plain path"};
      return false;
    }
    const std::string as_expanded = expanded;
    if (auto reason = objection(expanded, trust)) {
      result.refusal = caller_path_refusal{as_expanded, std::move(*reason)};
      return false;
    }
    return true;
  };
  if (!judge(command.executable(), *result.expanded.mutable_executable())) return result;
  for (int i = 0; i < command.arguments_size(); ++i) {
    const std::string& argument = command.arguments(i);
    // A switch is copied as written.
    if (!argument.empty() && argument.front() == '/') continue;
    if (!judge(argument, *result.expanded.mutable_arguments(i))) return result;
  }
  return result;
}

std::optional<caller_path_refusal> refused_caller_path(const norv::protocol::installer::CommandLine& command,
                                                       const std::string& depot_folder,
                                                       const install_tags& tags, caller_text_trust trust) {
  return expand_judged_command(command, depot_folder, tags, trust).refusal;
}

std::optional<caller_path_refusal> refused_caller_destination(const std::string& destination,
                                                              const std::string& depot_folder,
                                                              const install_tags& tags) {
  std::string expanded = expand_installer_path(destination, depot_folder, tags.map);
  if (!holds_parent_element(expanded) || !takes_caller_text(destination, depot_folder, tags))
    return std::nullopt;
  return caller_path_refusal{std::move(expanded), "holds a \"..\" element"};
}

}  // namespace norv::installer
