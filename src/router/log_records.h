#pragma once
// Log records that the router writes in series or at a set point of a locked section.
//
// log_record formats its text when it is made and hands it to the logger later, so that a locked
// section only hands over a record that must be stored at a given point of it. log_series writes
// many records through one logger, taken once: a diagnostic dump of a long queue would otherwise
// look the logger up again for every one of its lines. Both format only when a default logger
// exists, as the log call does, and give the logger the same text, level and call site.

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "logging/log.h"

namespace norv::router {

// Whether `logger` would store a record of `level`: its level and that of one of its sinks admit it.
bool keeps_records(const spdlog::logger& logger, spdlog::level::level_enum level);

class log_record {
 public:
  // Takes the default logger; `format` formats for it.
  explicit log_record(spdlog::level::level_enum level);
  log_record(const log_record&) = delete;
  log_record& operator=(const log_record&) = delete;

  // Whether there is a logger to format for.
  explicit operator bool() const { return logger_ != nullptr; }
  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

  void format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Hands the formatted text to the logger (nothing without a logger).
  void store(const spdlog::source_loc& where) const;

 private:
  const std::shared_ptr<spdlog::logger> logger_;
  const spdlog::level::level_enum level_;
  char buffer_[256];
  std::string overflow_;
  std::string_view text_;
};

class log_series {
 public:
  explicit log_series(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level)
      : logger_(std::move(logger)), level_(level) {}

  // Formats and stores one record (nothing without a logger).
  void write(const spdlog::source_loc& where, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  const std::shared_ptr<spdlog::logger> logger_;
  const spdlog::level::level_enum level_;
};

}  // namespace norv::router
