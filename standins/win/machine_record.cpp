#include "standins/machine_record.h"

#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "standins/bounded_json.h"
#include "standins/system_root.h"

namespace standins {

nlohmann::json read_machine_record() {
  try {
    std::ifstream in(root::system_folder() / "machine.json");
    if (!in) return nlohmann::json::object();
    auto machine = bounded_json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!machine || !machine->is_object()) return nlohmann::json::object();
    return std::move(*machine);
  } catch (const std::exception&) {
    return nlohmann::json::object();  // no usable root
  }
}

}  // namespace standins
