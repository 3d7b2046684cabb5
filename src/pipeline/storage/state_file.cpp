/*
 * Writes the state file through a writer that the first save makes and later saves reuse, so the
 * file mode is chosen once, from the content kind.
 */
#include "pipeline/storage/state_file.h"

#include <utility>

namespace norv::pipeline {

namespace file = norv::util::file;

state_file::state_file(std::string path, content_kind kind) : path_(std::move(path)), kind_(kind) {}

state_file::~state_file() = default;

bool state_file::save(const std::string& content) {
  if (!writer_)
    writer_ = std::make_unique<file::synchronized_file_writer>(
        path_, /*sync_to_disk=*/true,
        kind_ == content_kind::secret ? file::file_mode::owner_only : file::file_mode::keep_existing);
  // Any result other than written is reported as false.
  return writer_->write(content, /*make_backup=*/false, {}) == file::write_result::written;
}

}  // namespace norv::pipeline
