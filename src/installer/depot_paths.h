#pragma once
// Paths inside a depot's local folder, as a manifest names them. A manifest's paths are Windows
// text relative to the depot folder ("bin\a.dll"); the installer copies, moves and deletes what
// they name, so only text that stays inside the folder is taken: an absolute path, a drive, a
// network path and any ".." element are refused.
//
// Stateless; any thread may call them.

#include <optional>
#include <string>

#include "foundation/filesystem/path.h"

namespace norv::installer {

// The manifest text as a relative native path; nothing when it could leave the depot folder or
// is empty.
std::optional<norv::filesystem::path> depot_relative_path(const std::string& manifest_text);

// Whether `candidate` is `folder` or lies below it, element by element (both already canonical).
bool lies_within(const norv::filesystem::path& folder, const norv::filesystem::path& candidate);

}  // namespace norv::installer
