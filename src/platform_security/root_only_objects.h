#pragma once
// Whether a file or folder can be changed by an account other than root: the rule of
// standins/root_only_objects.h, which the stand-in layer applies too (to the machine's DPAPI key),
// under the name src/ uses.
//
// Stateless; any thread.

#include "standins/root_only_objects.h"

namespace norv::util::platform::root_only {

using standins::root_only::object_kind;
using standins::root_only::objection;
using standins::root_only::sticky_folders;

}  // namespace norv::util::platform::root_only
