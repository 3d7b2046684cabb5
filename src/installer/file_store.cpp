/*
 * Runs a store's load and write steps under one exclusive hold of the lock, with loaded_ linking
 * the two: a successful load or write sets it, and the next unforced load then leaves both the
 * file and the content alone.
 */
#include "installer/file_store.h"

#include "foundation/filesystem/operations.h"
#include "foundation_io/file/synchronized_file_writer.h"

namespace norv::installer {

using norv::util::file::synchronized_file_writer;
using norv::util::file::write_result;

bool file_store::load(const std::string& path, bool force, const load_steps& steps) {
  std::unique_lock guard(lock_);
  if (!force && loaded_) return true;
  // Dropped before the steps run, so a missing file, a rejected text or a step that throws leaves
  // the store unloaded and the next load tries again.
  loaded_ = false;
  steps.clear();
  if (!steps.exists()) {
    steps.missing();
    return false;
  }
  const std::string text = synchronized_file_writer::read(path, false, steps.check, {});
  if (!steps.adopt(text)) return false;
  loaded_ = true;
  return true;
}

bool file_store::write(const std::string& path, const write_steps& steps) {
  std::unique_lock guard(lock_);
  const std::optional<std::string> text = steps.print();
  // Giving up here reports nothing through steps.failed and leaves the file and loaded_ as they
  // were.
  if (!text) return false;
  synchronized_file_writer writer(path);
  switch (writer.write(*text, false, steps.check)) {
    case write_result::written:
      loaded_ = true;  // the file now holds the content: a later load has nothing to add
      return true;
    case write_result::low_disk_space:
      steps.failed(store_write_failure::low_disk_space);
      return false;
    default:
      steps.failed(norv::filesystem::is_writable(path) ? store_write_failure::unknown
                                                       : store_write_failure::permissions);
      return false;
  }
}

void file_store::invalidate() {
  std::unique_lock guard(lock_);
  loaded_ = false;
}

}  // namespace norv::installer
