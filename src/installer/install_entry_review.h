#pragma once
// The review of a depot install's entries before its first step. An entry that takes a caller's
// text may be refused (caller_paths.h, launch_checks.h), and so may a file entry whose install
// folder another account can change (file_destination.h); found half-way, such a refusal would
// leave the files installed and commands queued for an install that then fails. So every entry
// the install would act on is judged first, by the same checks its step makes: the uninstall
// commands, the file entries of the chosen groups (the install folder of each, whether or not it
// takes a caller's text), the services, and the launchables that take a caller's text and whose
// launch condition holds (when launchables run at all), each for when the runner would start it.
// A refused install then changes nothing, and the caller is told why.
//
// Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installer/install_tag_map.h"
#include "norv/common_protocol/installer.pb.h"
#include "norv/common_protocol/updates.pb.h"

namespace norv::installer {

// What the install is asked to do besides its manifest section.
struct install_request {
  std::vector<std::string> file_groups;  // empty: every group
  std::int32_t launch_kind = 0;
  bool automatic = false;
  bool skip_launchables = false;
  // A deferred-launch list is given: Windows Installer commands are kept to start later.
  bool defers_installer_commands = false;
};

// Whether a file entry's group is among `file_groups` (an entry without a group always is).
bool file_entry_chosen(const norv::protocol::installer::Installer::File& entry,
                       const std::vector<std::string>& file_groups);

// The first entry of `section` that the install would refuse, as a sentence for the log and the
// caller's answer ("uninstall command X: 'Y' came through a caller's tag and ...", "file X: its
// destination '/tmp/x' is reached through '/tmp', which is ..."); nothing when every entry passes.
// Logs the refusal at error level.
std::optional<std::string> first_refused_entry(const norv::protocol::updates::Depot& depot,
                                               const norv::protocol::installer::Installer& section,
                                               const install_tags& tags, const install_request& request);

// The review made again once the files step has put its files in place, as they will stay: every
// entry first_refused_entry judges, and also every launchable the runner would start, those
// without a caller's text included (a tag value with shell syntax, an argument that leaves its
// placeholder's folder). Nothing after the files (a library, a service, a launchable) runs for an
// install refused here. Logs the refusal at error level.
std::optional<std::string> first_refused_entry_as_installed(
    const norv::protocol::updates::Depot& depot, const norv::protocol::installer::Installer& section,
    const install_tags& tags, const install_request& request);

}  // namespace norv::installer
