/*
 * Builds the first machine record of a root and writes it if none is there. The account named by
 * defaultIdentity must match an entry in accounts, as alice does. The serial is pasted into the
 * JSON text unescaped, so callers must pass only characters that are plain inside a JSON string.
 */
#include "standins/default_machine.h"

#include <filesystem>
#include <random>
#include <sstream>

#include "standins/layout_files.h"
#include "standins/system_root.h"

namespace standins {

std::string default_machine_json(const std::string& volume_serial) {
  return R"({
  "accounts": [
    {"name": "SYSTEM", "sid": "S-1-5-18", "kind": "system", "privileges": ["debug", "tcb"],
     "groups": ["S-1-5-32-544", "S-1-1-0", "S-1-5-11", "S-1-5-6"]},
    {"name": "alice", "sid": "S-1-5-21-1000-1000-1000-1001", "kind": "user",
     "groups": ["S-1-1-0", "S-1-5-32-544", "S-1-5-32-545", "S-1-5-4", "S-1-5-11"]},
    {"name": "bob", "sid": "S-1-5-21-1000-1000-1000-1002", "kind": "user",
     "groups": ["S-1-1-0", "S-1-5-32-545", "S-1-5-4", "S-1-5-11"]}
  ],
  "sessions": [{"id": 0, "state": "disconnected"},
               {"id": 1, "state": "active", "user": "alice", "console": true}],
  "defaultIdentity": "alice",
  "volumeSerial": ")" + volume_serial + R"("
}
)";
}

void write_default_machine_json() {
  const auto file = root::system_folder() / "machine.json";
  // An existing record is kept, so its serial stays the same across later calls.
  if (std::filesystem::exists(file)) return;
  std::random_device device;
  std::ostringstream serial;
  // Gives one to eight upper-case hex digits without leading zeros: 0x00AB12CD becomes AB12CD.
  serial << std::hex << std::uppercase << (device() & 0xFFFFFFFFu);
  layout::write_file(file, default_machine_json(serial.str()));
}

}  // namespace standins
