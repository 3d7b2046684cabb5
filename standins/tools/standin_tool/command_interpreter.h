#pragma once
// The cmd.exe personality of standin-tool (see command_interpreter.cpp).

#include <cstdint>

#include "tool_run.h"

namespace standin_tool {

std::uint32_t command_interpreter(tool_run& run);  // cmd.exe

}  // namespace standin_tool
