#pragma once
// The personalities of the plug-in installer's host tools (see host_tools.cpp). Each follows the
// tool's script when the root has one, else does what the real tool would do to the machine.

#include <cstdint>

#include "tool_run.h"

namespace standin_tool {

std::uint32_t vsto_installer(tool_run& run);    // VSTOInstaller.exe
std::uint32_t vsto_runtime_redist(tool_run& run);  // vstor_redist.exe
std::uint32_t certificate_manager(tool_run& run);  // certmgr.exe
std::uint32_t rundll32(tool_run& run);             // rundll32.exe

}  // namespace standin_tool
