#pragma once
// RotatingLogFileSink: the log file, moved aside when the next record would take it past its
// size limit. "app.log" becomes "app.1.log", "app.1.log" becomes "app.2.log" and so on; what
// would pass the number of kept files is dropped.
//
// The files live in one folder that the sink holds open: the current file is made, and the kept
// files renamed, through that descriptor, never by path, so they stay in the folder that was
// judged when the sink was made (controller_sinks.cpp), whatever its path names later. Each
// current file is made new, exclusively and owner-only, never through a link at its name: a file
// that stands at the name is opened (for appending) only when a sink of this process made it
// (log_files_made.h), as when the same log is set up again; any other, which may be another
// account's, is never written into or read.
//
// The moves go through norv::filesystem::rename_at, so a file that another program holds open
// (on Windows a viewer or a virus scanner; in tests the "file.rename" fault point, matched on the
// files' paths) fails the rotation as it would on the machine. The current file stays open while
// it moves, so a failed rotation loses nothing: on a refused move the record goes to the current
// file, which grows past its limit; when no new file can be made after the moves, it goes on to
// the file just moved to the first kept name. The rotation is tried again once another limit's
// worth has been written. Each failure is reported to the logger's error handler after the record
// is written. With no kept files, a rotation empties the current file.
//
// Any thread may log through it; records are written one at a time under base_sink's mutex.

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

#include "foundation/filesystem/unique_fd.h"

namespace norv::logging {

class RotatingLogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Makes the file `file_name` names in the folder open at `folder` (an O_PATH descriptor is
  // enough; the sink keeps it), or appends to it when a sink of this process made it. `file_name`
  // is the file's path, for its name in the folder, for messages and for the fault points. Throws
  // spdlog::spdlog_ex when the file cannot be made, or another file stands at its name.
  RotatingLogFileSink(norv::filesystem::unique_fd folder, std::string file_name, std::size_t max_size,
                      std::size_t max_files);
  ~RotatingLogFileSink() override;

  // The name of kept file `index` of `file_name`: "logs/app.log", 2 gives "logs/app.2.log";
  // index 0 is the file itself.
  static std::string KeptFileName(const std::string& file_name, std::size_t index);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Moves the kept files up by one and starts a new current file. On a refused move, or when no
  // new file can be made, keeps appending to the file that is open and answers the failure's text.
  std::string Rotate();

  const norv::filesystem::unique_fd folder_;
  const std::string file_name_;
  const std::size_t max_size_;
  const std::size_t max_files_;
  std::FILE* file_ = nullptr;  // never null once made
  std::size_t written_since_rotation_ = 0;
};

}  // namespace norv::logging
