#pragma once
// Our own helpers around the stand-in Service Control Manager (win/services.h): status scripts
// that drive a service through pending states, and a reading of what the manager keeps for a
// service, for fixtures and tests. Any thread.
//
// A status script is <root>/.system/services/<name>.script.json, a JSON array of records
//   {"state": 3, "checkPoint": 1, "waitHint": 5000, "exitCode": 0, "deleted": false}
// (members other than "state" may be left out). Each status query of the service is answered by
// the next record, the last one repeating. A record with "deleted": true stands for a service
// that was marked for deletion: once it has been served, the service's record and state are
// removed, as Windows removes such a service when it has stopped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace standins::services {

struct status_record {
  std::uint32_t state = 1;  // SERVICE_STOPPED .. SERVICE_RUNNING
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  std::uint32_t exit_code = 0;
  bool deleted = false;
};

// Writes the status script of `name` (replacing any earlier one and its progress).
void write_status_script(const std::string& name, const std::vector<status_record>& records);

// How many records of the script have been served so far.
std::size_t served_records(const std::string& name);

struct failure_action {
  std::uint32_t type = 0;   // SC_ACTION_TYPE
  std::uint32_t delay = 0;  // milliseconds
};

struct failure_actions {
  std::uint32_t reset_period = 0;
  std::vector<failure_action> actions;
};

// What the manager keeps for a service, nothing when there is no such service.
struct service_record {
  std::uint32_t type = 0;
  std::uint32_t start = 0;
  std::uint32_t error_control = 0;
  std::string image_path;
  std::vector<std::string> image_argv;  // empty when the record has none
  std::string display_name;
  std::string object_name;
  std::string dacl;  // SDDL
  std::optional<failure_actions> failure;
  std::uint32_t process_id = 0;  // of the running process, 0 when there is none
};
std::optional<service_record> read_record(const std::string& name);

// <root>/.system/services/<the name folded to upper case, escaped> with `suffix` appended (".json",
// ".script.json", ".lock").
std::filesystem::path state_file(const std::string& name, const std::string& suffix);

}  // namespace standins::services
