#pragma once
// Where a depot's relative path leads, refused when it leads out of the depot folder.
//
// The relative path is joined to the folder and made canonical: every symbolic link, "." and ".."
// is resolved (as far as the path exists). The result is given only when it lies inside the
// canonical folder, so neither an absolute path part nor a link inside the depot that points
// elsewhere reaches a file outside it. Pure function of the file system; any thread.

#include <optional>

#include "foundation/filesystem/path.h"

namespace norv::resource_access {

// The canonical path of `folder` / `relative` when it lies inside `folder`; nullopt otherwise, also
// when the folder's own path cannot be made canonical.
std::optional<norv::filesystem::path> contained_path(const norv::filesystem::path& folder,
                                                     const norv::filesystem::path& relative);

}  // namespace norv::resource_access
