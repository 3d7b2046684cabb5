#pragma once
// One JSON state file of the pipeline's data folder (pipeline.json, current.json, ...), replaced
// whole on every save so that a crash or a failed write never leaves it torn: the content goes to
// a temporary file in the same folder, is flushed to the disk and renamed over the file, and the
// folder is flushed too (the foundation's synchronized file writer). Files that hold secrets
// (channel password, depot keys, key material) are created readable by their owner only, their
// temporary files included.
//
// Ownership and threads: owned by pipeline_file_storage, which calls save under its writer lock;
// one save at a time per object.

#include <memory>
#include <string>

#include "foundation_io/file/synchronized_file_writer.h"

namespace norv::pipeline {

class state_file {
 public:
  enum class content_kind { plain, secret };

  // No file access: the writer is made at the first save.
  state_file(std::string path, content_kind kind);
  ~state_file();

  const std::string& path() const { return path_; }

  // Replaces the file's content; false when it could not (the old content stays).
  bool save(const std::string& content);

 private:
  const std::string path_;
  const content_kind kind_;
  std::unique_ptr<norv::util::file::synchronized_file_writer> writer_;
};

}  // namespace norv::pipeline
