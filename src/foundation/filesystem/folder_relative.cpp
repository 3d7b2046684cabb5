#include "foundation/filesystem/folder_relative.h"

#include <fcntl.h>
#include <stdio.h>

#include "foundation/filesystem/filesystem_error.h"
#include "standins/faults.h"
#include "standins/windows_error.h"
#include "win/last_error.h"

namespace norv::filesystem {

std::error_code rename_at(int from_folder, const std::string& from_name, int to_folder,
                          const std::string& to_name, at_target target, const path& shown_from,
                          const path& shown_to) noexcept {
  // A rename refused as a file in use (standins/faults.h), as the path form is.
  if (const auto fault = standins::faults::hit(standins::faults::file_rename, shown_from.native().native(),
                                               shown_to.native().native()))
    return standins::make_windows_error(fault->error_or(win::ERROR_SHARING_VIOLATION));
  const unsigned flags = target == at_target::never_over ? RENAME_NOREPLACE : 0;
  if (::renameat2(from_folder, from_name.c_str(), to_folder, to_name.c_str(), flags) != 0) return last_errno();
  return {};
}

}  // namespace norv::filesystem
