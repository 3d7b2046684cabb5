// The record entries a depot install adds straight from its manifest section: the uninstaller
// command, the uninstall commands and the process-control identifiers.

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <utility>

#include "foundation_io/protobuf/json_conversion.h"
#include "installer/caller_paths.h"
#include "installer/command_line_text.h"
#include "installer/installer.h"
#include "logging/log.h"

namespace norv::installer {

namespace schema = norv::protocol::installer;

void installer::_record_uninstaller(const norv::protocol::updates::Depot& depot,
                                    const schema::Installer& section) {
  // The first uninstaller recorded stays: later depots and later versions do not replace it.
  if (!section.has_uninstaller() || installation_.message().has_uninstaller()) return;
  NORV_LOG_INFO("Saving uninstaller information...\n");
  schema::CommandLine recorded;
  recorded.set_executable(
      expand_installer_path(section.uninstaller().executable(), depot.local_folder(), {}));
  for (const std::string& argument : section.uninstaller().arguments())
    recorded.add_arguments(expand_installer_path(argument, depot.local_folder(), {}));
  *installation_.mutable_message().mutable_uninstaller() = recorded;
  NORV_LOG_INFO(" Saved uninstaller: %s\n", norv::util::protobuf::to_string(recorded, false, false).c_str());
  _save_installation();
}

bool installer::_add_uninstall_commands(const norv::protocol::updates::Depot& depot,
                                        const schema::Installer& section, const install_tags& tags) {
  NORV_LOG_INFO("Adding uninstall commands for depot %s...\n", depot.name().c_str());
  auto& recorded = *installation_.mutable_message().mutable_uninstall_commands();
  bool all_added = true;
  for (const schema::CommandLineConditional& entry : section.uninstall_commands()) {
    // The product's uninstaller runs what is recorded with the installer's rights and checks
    // nothing: a path through a caller's text must be one that only root can change, and is
    // recorded in the spelling that was judged.
    judged_command judged =
        expand_judged_command(entry.command(), depot.local_folder(), tags, caller_text_trust::root_command);
    if (judged.refusal) {
      NORV_LOG_ERROR("-- not adding uninstall command %s: '%s' came through a caller's tag and %s\n",
                     command_line_log_text(entry.command()).c_str(), judged.refusal->expanded.c_str(),
                     judged.refusal->reason.c_str());
      all_added = false;
      continue;
    }
    schema::CommandLineConditional command;
    *command.mutable_command() = std::move(judged.expanded);
    command.set_run_during_the_upgrade(entry.run_during_the_upgrade());
    const std::string text = command.ShortDebugString();
    NORV_LOG_INFO("-- checking uninstall command exists %s\n", text.c_str());
    const bool known =
        std::any_of(recorded.begin(), recorded.end(), [&](const schema::CommandLineConditional& other) {
          return google::protobuf::util::MessageDifferencer::Equals(other, command);
        });
    if (known) continue;
    NORV_LOG_INFO("-- adding uninstall command %s\n", text.c_str());
    *recorded.Add() = std::move(command);
  }
  NORV_LOG_INFO("... done adding uninstall commands for depot %s.\n", depot.name().c_str());
  return all_added;
}

void installer::_record_process_controls(const schema::Installer& section) {
  auto& record = installation_.mutable_message();
  if (section.has_process_control()) {
    for (const std::string& identifier : section.process_control().identifiers())
      record.mutable_process_control()->add_identifiers(identifier);
  }
  if (section.has_process_control_ex()) {
    for (const auto& identifier : section.process_control_ex().process_identifiers())
      *record.mutable_process_control_ex()->add_process_identifiers() = identifier;
  }
}

}  // namespace norv::installer
