#pragma once
// The check of file names that a manifest brings in. Names are paths relative to the depot folder;
// Windows-form names are converted where they enter ("\" becomes "/", separator runs collapse). A
// name that is empty, is absolute (also drive-rooted or UNC), contains a NUL byte, has a ".."
// element or names the depot folder itself could write outside the depot or over it, and is
// refused. Pure; any thread.

#include <string>

#include "foundation/filesystem/path.h"

namespace norv::pipeline {

// The name with "\" turned into "/"; throws capsule_exception "Invalid file name in manifest: '<name>'".
std::string checked_entry_name(const std::string& name);

// `depot_folder` / `name` for a name that passed checked_entry_name, after checking that the
// target, with links already on disk resolved, still lies below the depot folder (throws
// capsule_exception otherwise). The parent folders of the target must exist.
norv::filesystem::path contained_target(const norv::filesystem::path& depot_folder, const std::string& name);

}  // namespace norv::pipeline
