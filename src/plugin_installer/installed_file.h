#pragma once
// Opens a file of an installed plug-in (the CEP extension's manifest, the Lightroom plug-in's
// Info.lua) for the version checks, which copy it to a scratch file of the data folder and read it
// there.
//
// What the installer reads in a host folder is held to the rule for what it writes there
// (host_folder.h): in a host folder another account can change, that account could put a link to a
// file only root may read where the check copies from, or a FIFO that keeps the single-instance run
// waiting for ever. So the host folder must pass OpenHostFolder, and every element below it is
// opened through the one above without following a link; the file itself is opened without waiting
// (O_NONBLOCK), and only a regular file is handed back.
//
// Stateless; any thread.

#include <string>
#include <vector>

#include "foundation/filesystem/path.h"
#include "foundation/filesystem/unique_fd.h"

namespace copy_into_place {

struct InstalledFile {
  norv::filesystem::unique_fd fd;  // open for reading; invalid when the file may not or cannot be read
  std::string why;                 // when `fd` is invalid: which folder or file, and why
};

// Opens the file reached from the host folder `host_folder` through `names` (single names: the
// plug-in folder, the folders inside it, the file last).
InstalledFile OpenInstalledFile(const norv::filesystem::path& host_folder,
                                const std::vector<std::string>& names);

}  // namespace copy_into_place
