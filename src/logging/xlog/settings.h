#pragma once
// xlog's process-wide settings: whether xlog is on, where messages go, the level thresholds and
// the tag sets that filter what reaches standard output and the debugger.
//
// The numbers are single atomic words, read without locks by every log call. The tag sets are
// filled once, by the first-call initialisation (xlog.cpp), before any other call may read
// them. The settings live for the whole process (never destroyed, so logging at exit is safe).

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace xlog {

// Output bits of loggingoutput.
inline constexpr std::uint32_t kOutputStdout = 1;
inline constexpr std::uint32_t kOutputDebugger = 2;
inline constexpr std::uint32_t kOutputFile = 4;    // the log thread writes the log file
inline constexpr std::uint32_t kOutputMemory = 8;  // the log buffer keeps messages in memory

struct Settings {
  static constexpr std::uint32_t kDefaultEnabled = 1;
  static constexpr std::uint32_t kDefaultOutput = 8;
  static constexpr std::uint32_t kDefaultLevel = 1;
  static constexpr std::uint32_t kDefaultTagLevel = 3;
  static constexpr std::uint32_t kDefaultFileLevel = 4;

  std::atomic<std::uint32_t> logging{kDefaultEnabled};
  std::atomic<std::uint32_t> loggingoutput{kDefaultOutput};
  std::atomic<std::uint32_t> logginglevel{kDefaultLevel};
  std::atomic<std::uint32_t> logTagLevel{kDefaultTagLevel};
  std::atomic<std::uint32_t> fileLevel{kDefaultFileLevel};
  std::atomic<std::uint32_t> exclusiveTags{1};
  std::set<std::string, std::less<>> plusTags;
  std::set<std::string, std::less<>> minusTags;

  // Back to the initial values, with empty tag sets.
  void reset();

  // Applies a "LogTags" text: tokens split at each blank; "-*" sets exclusive tags and empties
  // both sets, "+tag" and "-tag" move a tag into the plus or minus set; others are ignored.
  // Exclusive tags is cleared first when there is at least one token.
  void apply_log_tags(std::string_view text);

  // Whether a tagged console message of `level` passes the tag filter.
  bool console_allows(std::string_view tag, std::uint32_t level) const;

  // " -*", " +tag" ..., " -tag" ...: the filter as xlog_info prints it.
  std::string tags_text() const;
};

Settings& settings();

// The registry key of the settings, "SOFTWARE\Norrvale\xLog\xlog\<executable file name>" under
// HKEY_CURRENT_USER, built once.
const std::wstring& settings_key();

// Reads "logging", "logginglevel" and "loggingoutput" into `target`; a missing key or value
// leaves the value as it is. Any non-zero "logging" stores 1.
void read_main_settings(Settings& target);
// Reads "logTagLevel" and applies "LogTags" (at most 1024 bytes) when present.
void read_tag_settings(Settings& target);

}  // namespace xlog
