#pragma once
// Faults armed for every process of a system root in <root>/.system/faults.json:
// {"<point>": {"match": "<glob>"}}. A missing or unreadable file arms nothing. Any thread.

#include <string>

namespace standins {

// Whether `point` is armed for `name` (the point's match glob, "*" when absent, fits it).
bool root_fault_armed(const std::string& point, const std::string& name);

}  // namespace standins
