#pragma once
// One run of standin-tool: which personality runs, with which arguments, and what the root's
// script for it says. Shared by the program's parts; one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin_tool {

struct tool_run {
  std::string tool;                      // the program's own file name, lower-cased
  std::vector<std::string> arguments;    // argv[1..]
  std::optional<nlohmann::json> script;  // .system/scripts/<tool>.json with its case applied
};

// A personality: what the tool does under one file name. Returns the exit code.
using personality = std::uint32_t (*)(tool_run& run);

// Writes `text` to stderr and as a {"tool", "pid", "note"} line to the tools' journal.
void note(const tool_run& run, const std::string& text);

// Runs the script: its effects, then its delay; returns its exit code (0 when it names none),
// or 1 when an effect failed (noted in the journal).
std::uint32_t run_script(tool_run& run);

// The personality for a file name; the generic helper for any name without one of its own.
personality personality_for(const std::string& tool);

}  // namespace standin_tool
