#pragma once
// The settings record of the logging controller and the global constants of the logging package.
//
// A Configuration is filled by its creator and copied by the controller at construction: later
// changes to the caller's copy do not reach a running controller. It is a plain value; one
// thread at a time per object. The constants are immutable and may be read from any thread.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norv::logging {

// Which sinks and behaviours a configuration asks for; bits of an unsigned 32-bit number.
enum LoggingOption : std::uint32_t {
  LoggingEnabled = 0x01,  // logging on by configuration (files with LogToFile, console with LogToConsole)
  LogToFile = 0x02,
  LogToConsole = 0x04,
  PeriodicFlush = 0x08,   // every logger flushed once a second; errors flushed at once
  RemainLogFiles = 0x20,  // SaveUserLogs keeps the log files after archiving them
  InMemoryLogs = 0x40,    // the in-memory ring buffer always exists
};

constexpr LoggingOption operator|(LoggingOption a, LoggingOption b) {
  return static_cast<LoggingOption>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

// A message filter of the file output: edits the text in place; an empty text drops the record.
using LogFilter = std::function<void(std::string&)>;
using LogFilters = std::vector<LogFilter>;

// "[date] [time.ms] [logger:thread] [level] [file:line] [ms since previous ms] text".
extern const std::string DefaultLogPattern;
// Loggers that stay registered for components that look a logger up by name.
extern const std::vector<std::string> SharedLoggerNames;
// The user-logging agent's state-file key and timer names.
extern const std::string ElapsedTimeKey;
extern const std::string SaveStateTimerName;
extern const std::string UserLogTimerName;

inline constexpr std::uint64_t kDefaultRingBufferCapacity = 10000;

class Configuration {
 public:
  // An empty `log_file_path` gives the default path: the temporary folder /
  // "com.norv.<application>.<name>.logs" / MakeLogFileName(name). Nothing is created on disk.
  Configuration(const std::string& name, const std::string& application_name, const std::uint32_t& options,
                const std::string& log_file_path, const std::string& state_file_path,
                const std::vector<std::string>& extra_log_paths, std::uint32_t number,
                const std::string& pattern);

  // Appends filters after those already present, in their order.
  void AddFilters(const LogFilters& filters);

  std::uint32_t GetOptions() const { return options_; }
  const std::string& GetLogFilePath() const { return log_file_path_; }
  std::string GetPattern() const { return pattern_; }
  const LogFilters& GetFilters() const { return filters_; }
  std::optional<std::int32_t> GetFlushLevel() const { return flush_level_; }
  std::uint64_t GetRingBufferCapacity() const { return ring_buffer_capacity_; }
  const std::string& GetStateFilePath() const { return state_file_path_; }
  const std::vector<std::string>& GetExtraLogPaths() const { return extra_log_paths_; }

  // Not part of the constructor's arguments: creators that want them set them afterwards.
  void SetFlushLevel(std::int32_t level) { flush_level_ = level; }
  void SetRingBufferCapacity(std::uint64_t capacity) { ring_buffer_capacity_ = capacity; }

 private:
  std::uint32_t options_;
  std::string name_;
  std::string application_name_;
  std::string log_file_path_;
  std::vector<std::string> extra_log_paths_;
  std::string state_file_path_;
  std::uint32_t number_;  // kept for the creator; the logging package does not read it
  std::string pattern_;
  std::optional<std::int32_t> flush_level_;
  LogFilters filters_;
  std::uint64_t ring_buffer_capacity_ = kDefaultRingBufferCapacity;
};

// "<UTC time as %Y%m%dT%H%M%S>-<name>-<process id>.log" for now and this process.
std::string MakeLogFileName(const std::string& name);
// The same for a given time and process id.
std::string MakeLogFileName(const std::string& name, std::time_t time, std::int32_t process_id);

}  // namespace norv::logging
