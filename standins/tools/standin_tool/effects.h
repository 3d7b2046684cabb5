#pragma once
// The effects a standin-tool script may ask for, each an object with one member naming it:
//   {"reg_set": {"key": "HKCU\\Software\\X", "name": "V", "value": {"sz": "${stem}"}}}
//   {"reg_delete_value": {"key": "...", "name": "V"}}
//   {"reg_delete_tree": {"key": "..."}}
//   {"file_write": {"path": "C:\\ProgramData\\x.txt", "text": "..."}}
//   {"file_delete": {"path": "..."}}
//   {"descriptors_write": {"path": "..."}}   the descriptors the tool was started with besides
//                                            its standard streams, one number a line (none:
//                                            empty); not those the stand-in layer opens itself
//   {"trust_add": {"store": "root", "path": "${arg2}"}}   a PEM or DER certificate file added
//                                                       to the machine store; needs elevation
//   {"wait_event": {"name": "Global\\family_shutdown", "timeoutMs": 5000}}  (no limit without
//     timeoutMs; an event nobody holds is created auto-reset and not set; failing in time throws)
// Texts are expanded (script.h); paths may be Windows text or native. Registry effects act as the
// account the tool runs as, so access is what that account may do.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin_tool {

// Applies one effect; throws std::runtime_error saying what failed.
void apply_effect(const nlohmann::json& effect, const std::vector<std::string>& arguments);

}  // namespace standin_tool
