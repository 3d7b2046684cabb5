#pragma once
// What one install_depot call carries between its steps and hands back to its caller.
//
//   deferred_launch_list  the caller's list of launches put off until after install_depot
//                         returned: each callback starts one Windows Installer command and takes
//                         whether the caller cancelled the run; the caller runs them outside the
//                         installer's lock
//   install_context       made empty by install_depot for one call; the install step fills it with
//                         the depot, the launchables marked deferred (in manifest order) and the
//                         install's tag map with its caller's keys, which install_depot then runs
//                         after saving the record, or why it refused the install before its
//                         first step
//
// Plain values owned by the installer's call; no locking of their own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/install_tag_map.h"
#include "norv/common_protocol/installer.pb.h"
#include "norv/common_protocol/updates.pb.h"

namespace norv::installer {

using deferred_launch_list = std::shared_ptr<std::vector<std::function<void(bool cancelled)>>>;

struct install_context {
  norv::protocol::updates::Depot depot;
  std::vector<norv::protocol::installer::Installer::Launchable> launchables;
  install_tags tags;
  // Why the install refused an entry before its first step (install_entry_review.h); empty else.
  std::string refusal;
};

}  // namespace norv::installer
