#pragma once
// FilteredLogSink: runs the configuration's message filters on each record, then hands what is
// left to a wrapped sink (the log file). A filter that leaves the text empty drops the record.
//
// The wrapped sink formats the output with the configuration's pattern, local time and "\r\n";
// a formatter installed on this sink does not reach it. Filters run under this sink's lock, one
// record at a time, so they need no locking of their own. Any thread may log through it.

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "logging/configuration.h"

namespace norv::logging {

class FilteredLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FilteredLogSink(std::shared_ptr<spdlog::sinks::sink> wrapped, const LogFilters& filters,
                  const std::string& pattern);
  ~FilteredLogSink() override = default;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::shared_ptr<spdlog::sinks::sink> wrapped_;
  LogFilters filters_;
};

// The formatter every sink of the controller uses: the pattern, local time, "\r\n" line endings.
std::unique_ptr<spdlog::formatter> MakeLogFormatter(const std::string& pattern);

}  // namespace norv::logging
