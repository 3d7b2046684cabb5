/*
 * Answers whether `name` matches the glob that faults.json in the system folder holds under
 * `point`; a missing or malformed file means no.
 */
#include "standins/root_faults.h"

#include <fnmatch.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "standins/system_root.h"

namespace standins {

bool root_fault_armed(const std::string& point, const std::string& name) {
  try {
    std::ifstream in(root::system_folder() / "faults.json");
    if (!in) return false;
    const auto faults = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!faults.is_object()) return false;
    const auto it = faults.find(point);
    if (it == faults.end() || !it->is_object()) return false;
    // Without "match" the glob is "*"; a "match" that is not a string makes value() throw, which
    // ends in false.
    const std::string glob = it->value("match", std::string("*"));
    return fnmatch(glob.c_str(), name.c_str(), 0) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace standins
