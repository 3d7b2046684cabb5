/*
 * Turns feature flags into the logger's settings: a bit mask of options and a list of text
 * filters. Both functions read the flags when called, so a later flag change does not alter a mask
 * or list already returned.
 */
#include "config/application/logging_options.h"

#include <string>

#include "config/feature_flags/feature_keys.h"
#include "config/feature_flags/features.h"

namespace norv::configuration::application {

namespace keys = norv::util::feature_flags::keys;
using norv::logging::LoggingOption;

std::uint32_t get_logging_options() {
  const auto& flags = *norv::util::feature_flags::features::instance();
  // Gives the option's bit or a zero value, so that the results can simply be joined with |. The
  // default is handed to is_enabled with the flag's name.
  const auto bit = [&](const std::string& flag, bool default_value, LoggingOption option) {
    return flags.is_enabled(flag, default_value) ? option : LoggingOption{};
  };
  // Asked in this order; the bits are independent of it.
  const auto in_memory = bit(keys::inmemory_logs_enabled, true, norv::logging::InMemoryLogs);
  const auto remain = bit(keys::remain_log_files_enabled, false, norv::logging::RemainLogFiles);
  const auto console = bit(keys::logging_to_console_enabled, true, norv::logging::LogToConsole);
  const auto file = bit(keys::logging_to_file_enabled, false, norv::logging::LogToFile);
  const auto enabled = bit(keys::logging_enabled, false, norv::logging::LoggingEnabled);
  // If all five flags give their defaults, the result is InMemoryLogs | LogToConsole, without
  // LoggingEnabled.
  return in_memory | remain | console | file | enabled;
}

norv::logging::LogFilters make_log_filters() {
  norv::logging::LogFilters filters;
  if (norv::util::feature_flags::features::instance()->is_enabled(keys::remove_input_tracker_logging_filter,
                                                                  false)) {
    // Clears the whole text on a match anywhere in it, not just the matching part.
    filters.emplace_back([](std::string& text) {
      if (text.find("BROADCAST /input_tracker/events") != std::string::npos) text.clear();
    });
  }
  filters.emplace_back([](std::string& text) {
    // The empty test must come first: back() on an empty string is undefined, and the filter above
    // can empty the text. One line break goes at most, so "a\n\n" becomes "a\n".
    if (!text.empty() && text.back() == '\n') text.pop_back();
  });
  return filters;
}

}  // namespace norv::configuration::application
