#pragma once
// The fixed folders of the plug-in installer as native paths of the system root: the product's
// data folder, where the product's installer lays down the plug-in payload, and the host
// applications' plug-in folders. The installer names them as Windows paths (C:\Program Files\...);
// they are converted here, in this one place, and every other path is joined onto these with "/".
// Any thread.

#include <string>

namespace plugin_folders {

// <root>/ProgramData/Norrvale/NorvCorvidaPlus
std::wstring DataFolder();

// C:\Program Files\Common Files\Adobe\CEP\extensions
std::wstring CepExtensionsFolder();
// C:\Program Files\Adobe\Adobe Illustrator <year>\Plug-ins
std::wstring IllustratorPlugInsFolder(int year);
// C:\Program Files\Adobe\Adobe Lightroom Classic\Modules (variant 1) and
// C:\Program Files\Adobe\Adobe Lightroom Classic CC\Modules (variant 2)
std::wstring LightroomModulesFolder(int variant);

// C:\Windows, where the shell's explorer.exe lies.
std::wstring WindowsFolder();

// A native path as wide text; empty when it is not valid UTF-8.
std::wstring Wide(const std::string& native);

}  // namespace plugin_folders
