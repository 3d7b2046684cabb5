#pragma once
// Test support: changes members of the current root's .system/machine.json.

#include <fstream>

#include <nlohmann/json.hpp>

#include "standins/machine_record.h"
#include "standins/system_root.h"

namespace norv::platform::testing {

inline void patch_machine_record(const nlohmann::json& changes) {
  auto machine = standins::read_machine_record();
  machine.merge_patch(changes);
  std::ofstream(standins::root::system_folder() / "machine.json") << machine.dump(2);
}

}  // namespace norv::platform::testing
