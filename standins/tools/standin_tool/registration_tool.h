#pragma once
// The component registration tool's personality (regsvr32.exe in the root's Windows/System32).
// It follows the tool's script when the root has one, once the library it names was found.

#include <cstdint>

#include "tool_run.h"

namespace standin_tool {

std::uint32_t registration_tool(tool_run& run);  // regsvr32.exe

}  // namespace standin_tool
