// The installer's in-memory installation record and its file: reloaded before an install when the
// file exists, written back after it.

#include "foundation/filesystem/operations.h"
#include "installer/installation_file.h"
#include "installer/installer.h"
#include "platform/paths/paths.h"

namespace norv::installer {

void installer::_load_installation() {
  // A missing file keeps the record of the previous call, which the next save writes out again.
  const std::string file = norv::paths::installation_json_path();
  if (norv::filesystem::exists(norv::filesystem::path(file))) installation_.assign(load_installation(file));
}

void installer::_save_installation() {
  save_installation(installation_.message(), norv::paths::installation_json_path());
}

}  // namespace norv::installer
