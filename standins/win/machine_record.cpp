#include "standins/machine_record.h"

#include <fstream>

#include "standins/system_root.h"

namespace standins {

nlohmann::json read_machine_record() {
  try {
    std::ifstream in(root::system_folder() / "machine.json");
    if (!in) return nlohmann::json::object();
    auto machine = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    return machine.is_object() ? machine : nlohmann::json::object();
  } catch (const std::exception&) {
    return nlohmann::json::object();  // no usable root
  }
}

}  // namespace standins
