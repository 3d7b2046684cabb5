#pragma once
// The machine description of the current system root, <root>/.system/machine.json: accounts,
// sessions, the computer name, volume serials and the OS version. Read afresh on each call so
// tests may change it; a missing or unreadable file reads as an empty object. Any thread.

#include <nlohmann/json.hpp>

namespace standins {

nlohmann::json read_machine_record();

}  // namespace standins
