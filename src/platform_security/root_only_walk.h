#pragma once
// The walk from "/" down to a file or folder that code running as root is about to use, every
// folder on the way held to the rule of root_only_objects.h: standins/root_only_walk.h, which the
// stand-in layer uses too (for the machine's DPAPI key), under the name src/ uses.
//
// Stateless; any thread.

#include "platform_security/root_only_objects.h"
#include "standins/root_only_walk.h"

namespace norv::util::platform::root_only {

using standins::root_only::kMaxLinksFollowed;
using standins::root_only::open_folder;
using standins::root_only::opened_folder;
using standins::root_only::walk_from_top;
using standins::root_only::walked_path;
using standins::root_only::when_missing;

}  // namespace norv::util::platform::root_only
