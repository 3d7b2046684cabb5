/*
 * Judges a depot's entries against the install's tags and returns a text for the first one
 * refused, or nullopt when all pass. Both public reviews share review(), which takes uninstall
 * commands, file entries, services and launchables in that order; the one made after the files are
 * in place then judges the launchables again, whether or not they take a caller's text. Each
 * refusal text starts with the kind of entry, because the log line puts "its" in front of it. The
 * tags and request must be those the install steps use, or the verdict is about other paths and
 * commands than the ones installed.
 */
#include "installer/install_entry_review.h"

#include <algorithm>

#include "installer/caller_paths.h"
#include "installer/command_line_text.h"
#include "installer/file_destination.h"
#include "installer/launch_checks.h"
#include "installer/launch_selection.h"
#include "logging/log.h"

namespace norv::installer {
namespace {

namespace schema = norv::protocol::installer;

// The reason has to be a verb phrase, since it follows "and" in the sentence.
std::string sentence(const caller_path_refusal& refusal) {
  return "'" + refusal.expanded + "' came through a caller's tag and " + refusal.reason;
}

// Whether any text of `command` takes a caller's text.
bool takes_caller_text(const schema::CommandLine& command, const std::string& depot_folder,
                       const install_tags& tags) {
  // One text is enough, the executable or a single argument; both calls here go to the overload
  // that takes a string.
  if (takes_caller_text(command.executable(), depot_folder, tags)) return true;
  return std::any_of(
      command.arguments().begin(), command.arguments().end(),
      [&](const std::string& argument) { return takes_caller_text(argument, depot_folder, tags); });
}

// The first launchable the runner would refuse to start; with `only_caller_text`, only those that
// take a caller's text are judged.
std::optional<std::string> refused_launchable(const norv::protocol::updates::Depot& depot,
                                              const schema::Installer& section, const install_tags& tags,
                                              const install_request& request, bool only_caller_text) {
  if (request.skip_launchables) return std::nullopt;
  const std::string& depot_folder = depot.local_folder();
  for (const schema::Installer::Launchable& entry : section.launchables()) {
    // Services are judged as services; a kernel launchable starts nothing.
    if ((!entry.service().empty() && !entry.as_console_user()) || !entry.has_command() || entry.as_kernel())
      continue;
    // An entry that this kind of launch would not start cannot refuse the install.
    if (!launch_condition_met(entry.conditional_mask(), request.launch_kind, request.automatic)) continue;
    // The review before the files step stops here for a command without a caller's text; such a
    // command is judged once the files are in place.
    if (only_caller_text && !takes_caller_text(entry.command(), depot_folder, tags)) continue;
    const launch_time when = launch_time_of(entry, depot_folder, tags.map, request.defers_installer_commands);
    if (const auto refusal = check_launch_command(entry.command(), depot_folder, tags, when).refusal)
      return "launchable " + command_line_log_text(entry.command()) + ": " + *refusal;
  }
  return std::nullopt;
}

// The first file entry of the chosen groups whose destination the files step would refuse: a
// caller's text that forms a ".." element, or an install folder another account can change.
std::optional<std::string> refused_file_entry(const norv::protocol::updates::Depot& depot,
                                              const schema::Installer& section, const install_tags& tags,
                                              const install_request& request) {
  const std::string& depot_folder = depot.local_folder();
  for (const schema::Installer::File& entry : section.files()) {
    // These entries are passed over, not refused: one without a source or destination, one of a
    // group that was not asked for, and one whose placeholder has no text.
    if (entry.source().empty() || entry.destination().empty() ||
        !file_entry_chosen(entry, request.file_groups) ||
        !destination_resolves(entry.destination(), tags.map))
      continue;
    // This has to come before the path is resolved, because destination_path removes ".." by text:
    // a caller's "../../etc" after "/opt/a/" would become plain "/etc", and the walk below would
    // judge that folder with no sign of how it was reached.
    if (const auto refused = refused_caller_destination(entry.destination(), depot_folder, tags))
      return "file " + entry.source() + ": its destination " + sentence(*refused);
    // The walk judges the folder, not the file: "/opt/x/tool.bin" gives "/opt/x", while
    // "/opt/x/Tool.app" is an install folder itself.
    const auto folder = install_folder_of(
        destination_path(expand_installer_path(entry.destination(), depot_folder, tags.map)));
    if (const judged_install_folder judged = judge_install_folder(folder); !judged.passed())
      return "file " + entry.source() + ": its destination " + judged.refusal(folder);
  }
  return std::nullopt;
}

// Stops at the first refusal, so the order of the checks decides which entry is reported when
// several would fail.
std::optional<std::string> review(const norv::protocol::updates::Depot& depot,
                                  const schema::Installer& section, const install_tags& tags,
                                  const install_request& request) {
  const std::string& depot_folder = depot.local_folder();
  const bool from_caller = !tags.from_caller.empty();
  if (from_caller) {
    for (const schema::CommandLineConditional& entry : section.uninstall_commands()) {
      if (const auto refused =
              refused_caller_path(entry.command(), depot_folder, tags, caller_text_trust::root_command))
        return "uninstall command " + command_line_log_text(entry.command()) + ": " + sentence(*refused);
    }
  }
  // File entries are judged even when no tag came from a caller, since another account may be able
  // to change a folder that the manifest names by itself.
  if (auto refused = refused_file_entry(depot, section, tags, request)) return refused;
  // What follows judges only texts that a caller's tag can reach.
  if (!from_caller) return std::nullopt;
  for (const schema::Installer::Launchable& entry : section.launchables()) {
    if (entry.service().empty()) continue;
    // Services are judged whatever skip_launchables says, as _install_depot installs them either
    // way, and without the depot's folder, unlike the uninstall commands and launchables.
    if (const auto refused =
            refused_caller_path(entry.command(), std::string(), tags, caller_text_trust::root_command))
      return "service " + entry.service() + ": " + sentence(*refused);
  }
  return refused_launchable(depot, section, tags, request, /*only_caller_text=*/true);
}

}  // namespace

// An empty group on the entry, or an empty list, chooses the entry. With the list {"a"}, entries
// of group "a" and of no group are chosen and those of "b" are not.
bool file_entry_chosen(const schema::Installer::File& entry, const std::vector<std::string>& file_groups) {
  return entry.file_group().empty() || file_groups.empty() ||
         std::find(file_groups.begin(), file_groups.end(), entry.file_group()) != file_groups.end();
}

std::optional<std::string> first_refused_entry(const norv::protocol::updates::Depot& depot,
                                               const schema::Installer& section, const install_tags& tags,
                                               const install_request& request) {
  auto refused = review(depot, section, tags, request);
  if (refused) NORV_LOG_ERROR("Not installing depot %s: its %s\n", depot.name().c_str(), refused->c_str());
  return refused;
}

// Called after the files step, and again when a later step failed, to find the reason to report.
// It can return nullopt in that second case, so the caller keeps a general text ready.
std::optional<std::string> first_refused_entry_as_installed(const norv::protocol::updates::Depot& depot,
                                                            const schema::Installer& section,
                                                            const install_tags& tags,
                                                            const install_request& request) {
  std::optional<std::string> refused = review(depot, section, tags, request);
  // Runs only when the shared review passed, so a launchable refused for a caller's text is
  // reported ahead of an earlier one refused for something else.
  if (!refused) refused = refused_launchable(depot, section, tags, request, /*only_caller_text=*/false);
  if (refused) NORV_LOG_ERROR("Not installing depot %s: its %s\n", depot.name().c_str(), refused->c_str());
  return refused;
}

}  // namespace norv::installer
