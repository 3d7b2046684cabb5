/*
 * Passes each record through a chain of text-editing filters and forwards what survives to the
 * wrapped sink, whose formatter is set once at construction; with no wrapped sink, logging and
 * flushing do nothing.
 */
#include "logging/sinks/filtered_log_sink.h"

#include <spdlog/pattern_formatter.h>

namespace norv::logging {

std::unique_ptr<spdlog::formatter> MakeLogFormatter(const std::string& pattern) {
  return std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, "\r\n");
}

FilteredLogSink::FilteredLogSink(std::shared_ptr<spdlog::sinks::sink> wrapped, const LogFilters& filters,
                                 const std::string& pattern)
    : wrapped_(std::move(wrapped)), filters_(filters) {
  if (wrapped_) wrapped_->set_formatter(MakeLogFormatter(pattern));
}

void FilteredLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!wrapped_) return;
  try {
    if (filters_.empty()) {
      wrapped_->log(msg);
      return;
    }
    std::string text(msg.payload.data(), msg.payload.size());
    for (const auto& filter : filters_) {
      filter(text);
      if (text.empty()) return;
    }
    // The copy keeps the record's level and time; its payload only views `text`, which must
    // therefore outlive the wrapped sink's log call.
    spdlog::details::log_msg filtered = msg;
    filtered.payload = spdlog::string_view_t(text);
    wrapped_->log(filtered);
  } catch (const spdlog::spdlog_ex&) {
    // A failed write or rotation loses this record only; the caller must not see it.
  }
}

void FilteredLogSink::flush_() {
  if (wrapped_) wrapped_->flush();
}

}  // namespace norv::logging
