#pragma once
// Finding running processes by their executable file name and ending them
// (norv::util::platform). A name matches when it equals the executable's file name exactly:
// letter case counts, and a name with a folder matches nothing. Ids come in snapshot order
// (process id order). Nothing throws; every failure is logged and the process concerned skipped.
// Stateless; any thread. The caller's own executable name ends the caller too.

#include <cstdint>
#include <string>
#include <vector>

namespace norv::util::platform {

std::vector<std::uint32_t> find_processes_by_name(const std::string& name);
bool is_process_running(const std::string& name);

// Ends every process of that name the caller may end (with exit code 15); a process it may not
// open is retried with SeDebugPrivilege switched on for the moment of the open. Returns the ids
// of those ended.
std::vector<std::uint32_t> kill(const std::string& name);

}  // namespace norv::util::platform
