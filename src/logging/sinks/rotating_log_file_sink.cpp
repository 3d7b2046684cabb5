#include "logging/sinks/rotating_log_file_sink.h"

#include <system_error>
#include <utility>

#include <spdlog/details/os.h>

#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/path.h"

namespace norv::logging {

RotatingLogFileSink::RotatingLogFileSink(std::string file_name, std::size_t max_size, std::size_t max_files,
                                         const spdlog::file_event_handlers& handlers)
    : file_name_(std::move(file_name)), max_size_(max_size), max_files_(max_files), file_(handlers) {
  file_.open(file_name_, /*truncate=*/false);
  written_since_rotation_ = file_.size();
}

std::string RotatingLogFileSink::KeptFileName(const std::string& file_name, std::size_t index) {
  if (index == 0) return file_name;
  const auto [stem, extension] = spdlog::details::file_helper::split_by_extension(file_name);
  return stem + "." + std::to_string(index) + extension;
}

void RotatingLogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string failure;
  if (written_since_rotation_ + formatted.size() > max_size_ && written_since_rotation_ > 0) {
    file_.flush();
    failure = Rotate();
    written_since_rotation_ = 0;
  }
  file_.write(formatted);
  written_since_rotation_ += formatted.size();
  if (!failure.empty()) spdlog::throw_spdlog_ex(failure);
}

void RotatingLogFileSink::flush_() { file_.flush(); }

std::string RotatingLogFileSink::Rotate() {
  file_.close();
  for (std::size_t index = max_files_; index > 0; --index) {
    const norv::filesystem::path source(KeptFileName(file_name_, index - 1));
    if (!spdlog::details::os::path_exists(source.native().string())) continue;
    std::error_code error;
    norv::filesystem::rename(source, norv::filesystem::path(KeptFileName(file_name_, index)), error);
    if (error) {
      file_.reopen(/*truncate=*/false);
      return "log rotation failed renaming " + source.native().string() + ": " + error.message() +
             "; records go on to " + file_name_;
    }
  }
  file_.reopen(/*truncate=*/true);
  return {};
}

}  // namespace norv::logging
