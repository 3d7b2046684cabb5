#pragma once
// RotatingLogFileSink: the log file, moved aside when the next record would take it past its
// size limit. "app.log" becomes "app.1.log", "app.1.log" becomes "app.2.log" and so on; what
// would pass the number of kept files is dropped.
//
// The moves go through norv::filesystem::rename, so a file that another program holds open (on
// Windows a viewer or a virus scanner; in tests the "file.rename" fault point) fails the
// rotation as it would on the machine. A failed rotation loses nothing: the record goes to the
// current file, which grows past its limit, and the rotation is tried again once another
// limit's worth has been written. Each failure is reported to the logger's error handler after
// the record is written.
//
// Any thread may log through it; records are written one at a time under base_sink's mutex.

#include <cstddef>
#include <mutex>
#include <string>

#include <spdlog/common.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace norv::logging {

class RotatingLogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (appends to) `file_name`; `handlers` run around each open and close, as spdlog's own
  // file sinks do. Throws spdlog::spdlog_ex when the file cannot be opened.
  RotatingLogFileSink(std::string file_name, std::size_t max_size, std::size_t max_files,
                      const spdlog::file_event_handlers& handlers = {});

  // The name of kept file `index` of `file_name`: "logs/app.log", 2 gives "logs/app.2.log";
  // index 0 is the file itself.
  static std::string KeptFileName(const std::string& file_name, std::size_t index);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Moves the kept files up by one and starts an empty current file. On a refused move, keeps
  // appending to the current file and answers the refusal's text.
  std::string Rotate();

  const std::string file_name_;
  const std::size_t max_size_;
  const std::size_t max_files_;
  spdlog::details::file_helper file_;
  std::size_t written_since_rotation_ = 0;
};

}  // namespace norv::logging
