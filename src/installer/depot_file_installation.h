#pragma once
// What the file installation of one depot install reports to the steps after it. The
// installation itself is the installer's private step _install_depot_files (installer.h).
//
// A value of the installer's thread; no locking of its own.

#include <set>
#include <string>
#include <vector>

#include "installer/made_on_disk.h"

namespace norv::installer {

// A depot's "SharedSupportWin" folder as the file installation left it: the device manager is
// pointed at `excluded_devices_path`, below the entry's install folder `destination`.
struct shared_support_folder {
  std::string excluded_devices_path;
  std::string destination;
};

struct file_installation_result {
  // The file group of every entry that passed the group filter, copied or not; the check for an
  // integration installed without a plug-in folder looks at it.
  std::set<std::string> groups_seen;
  // Targets of entries marked `register_library` that this install put in place or found already
  // there (and recorded), in installation order: the only libraries the install registers.
  std::vector<std::string> library_targets;
  // Entries whose source is the shared-support folder, in manifest order.
  std::vector<shared_support_folder> shared_support_folders;
  // A file was not installed because its destination took a caller's text and holds a ".."
  // element, or a folder on its way is one that another account can change (file_destination.h);
  // the install fails.
  bool destination_refused = false;
  // What this install put on the disk: the files copied to targets that were not there, and the
  // folders made for them. An install refused later takes them back.
  made_on_disk made;
};

}  // namespace norv::installer
