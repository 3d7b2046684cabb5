#pragma once
// The msiexec.exe personality of standin-tool (see windows_installer.cpp).

#include <cstdint>

#include "tool_run.h"

namespace standin_tool {

std::uint32_t windows_installer(tool_run& run);  // msiexec.exe

}  // namespace standin_tool
