#include "installer/caller_paths.h"

#include <set>
#include <vector>

#include "installer/root_only_path.h"

namespace norv::installer {
namespace {

// Whether expanding `text` with `placeholders` may bring in the text of a key in `from_caller`:
// the keys that occur in it, and in turn those that occur in the texts they bring in, each walked
// once so the walk ends for any map. A key whose occurrence only appears after its turn in the
// expansion still counts, so that no caller's text is missed.
bool reaches_caller_key(const std::string& text, const tag_map& placeholders,
                        const std::set<std::string>& from_caller) {
  std::vector<const std::string*> texts{&text};
  std::set<std::string> seen;
  while (!texts.empty()) {
    const std::string& current = *texts.back();
    texts.pop_back();
    for (const auto& [key, value] : placeholders) {
      if (seen.count(key) != 0 || current.find(key) == std::string::npos) continue;
      if (from_caller.count(key) != 0) return true;
      seen.insert(key);
      texts.push_back(&value);
    }
  }
  return false;
}

bool is_absolute_text(const std::string& text) { return !text.empty() && text.front() == '/'; }

// Why an expanded executable or argument that took caller text is refused under `trust`, or
// nothing when it passes.
std::optional<std::string> objection(const std::string& expanded, caller_text_trust trust) {
  // The value of "NAME=path" ("TARGETDIR=/x", "--log=/x/a.log") is the path a tool takes.
  const auto equals = expanded.find('=');
  const std::optional<std::string> value =
      equals == std::string::npos ? std::nullopt : std::optional<std::string>(expanded.substr(equals + 1));
  if (holds_parent_element(expanded) || (value && holds_parent_element(*value)))
    return "holds a \"..\" element";
  if (trust == caller_text_trust::checked_program) return std::nullopt;

  const std::string* path = is_absolute_text(expanded)          ? &expanded
                            : value && is_absolute_text(*value) ? &*value
                                                                : nullptr;
  if (path != nullptr) {
    if (is_argument_writable_by_root_alone(*path)) return std::nullopt;
    return "names a path that accounts other than root can change";
  }
  if (expanded.find_first_of("/\\") != std::string::npos) return "is a relative path";
  return std::nullopt;
}

}  // namespace

bool takes_caller_text(const std::string& text, const std::string& depot_folder, const install_tags& tags) {
  if (tags.from_caller.empty()) return false;
  return reaches_caller_key(text, expansion_placeholders(depot_folder, tags.map), tags.from_caller);
}

std::optional<caller_path_refusal> refused_caller_path(const norv::protocol::installer::CommandLine& command,
                                                       const std::string& depot_folder,
                                                       const install_tags& tags, caller_text_trust trust) {
  if (tags.from_caller.empty()) return std::nullopt;
  const tag_map placeholders = expansion_placeholders(depot_folder, tags.map);
  const auto judge = [&](const std::string& written) -> std::optional<caller_path_refusal> {
    if (!reaches_caller_key(written, placeholders, tags.from_caller)) return std::nullopt;
    std::string expanded = expand_installer_path(written, depot_folder, tags.map);
    if (auto reason = objection(expanded, trust)) return caller_path_refusal{std::move(expanded), *reason};
    return std::nullopt;
  };
  if (auto refused = judge(command.executable())) return refused;
  for (const std::string& argument : command.arguments()) {
    // A switch is copied as written.
    if (!argument.empty() && argument.front() == '/') continue;
    if (auto refused = judge(argument)) return refused;
  }
  return std::nullopt;
}

}  // namespace norv::installer
