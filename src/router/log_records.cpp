/*
 * Formats printf-style arguments and passes the text to a spdlog logger, in two steps for
 * log_record (format, then store) and in one call for log_series.
 */
#include "router/log_records.h"

#include <spdlog/sinks/sink.h>

#include "foundation/strings/format.h"

namespace norv::router {

bool keeps_records(const spdlog::logger& logger, spdlog::level::level_enum level) {
  if (!logger.should_log(level)) return false;
  // The logger's own level is not enough: with the logger at debug and its sinks at info, a debug
  // record passes the first check but this returns false.
  for (const auto& sink : logger.sinks()) {
    if (sink->should_log(level)) return true;
  }
  return false;
}

log_record::log_record(spdlog::level::level_enum level) : logger_(spdlog::default_logger()), level_(level) {}

void log_record::format(const char* format, ...) {
  if (!logger_) return;
  va_list args;
  va_start(args, format);
  // text_ is only a view, so its storage has to be members that last until store.
  text_ = utils::string::FormatVTo(buffer_, overflow_, format, args);
  va_end(args);
}

void log_record::store(const spdlog::source_loc& where) const {
  if (logger_) logger_->log(where, level_, spdlog::string_view_t(text_.data(), text_.size()));
}

void log_series::write(const spdlog::source_loc& where, const char* format, ...) {
  if (!logger_) return;
  char buffer[256];
  std::string overflow;
  va_list args;
  va_start(args, format);
  const std::string_view text = utils::string::FormatVTo(buffer, overflow, format, args);
  va_end(args);
  logger_->log(where, level_, spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace norv::router
