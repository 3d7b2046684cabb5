#pragma once
// Scripts of standin-tool: .system/scripts/<tool>.json in the system root, shaped
//   {"exitCode": 3010, "delayMs": 200, "effects": [...],
//    "cases": [{"argsContain": "/uninstall", "exitCode": 5, ...}]}
// The first case whose "argsContain" text occurs in the arguments (joined by single blanks)
// replaces the members it names. Exit codes are numbers (negative ones as 32-bit two's
// complement, so -2147024894 is 0x80070002) or texts in decimal or "0x" hexadecimal.
//
// Texts in effects may use ${arg1} (${arg2}, ...), ${stem} (the file stem of the first argument
// that is not a switch) and ${identity.sid} (the SID of the account the tool runs as).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin_tool {

// The tool's script with its matching case applied, or nothing when the root has none.
// Throws std::runtime_error for a script that is not valid JSON.
std::optional<nlohmann::json> load_script(const std::string& tool, const std::vector<std::string>& arguments);

// The script's exit code (0 when absent); throws std::runtime_error for a malformed one.
std::uint32_t exit_code_of(const nlohmann::json& script);

// The script's delay in milliseconds, at most ten minutes.
std::uint32_t delay_of(const nlohmann::json& script);

// `text` with the placeholders above replaced.
std::string expand(const std::string& text, const std::vector<std::string>& arguments);

}  // namespace standin_tool
