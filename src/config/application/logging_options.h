#pragma once
// How the feature flags shape a process's logging: the option bits of the logging configuration
// and the message filters the program's start-up (and the installer's logger set-up) install.
//
// Options, each bit one flag asked with its default: 0x01 "logging_enabled" (off), 0x02
// "logging_to_file_enabled" (off), 0x04 "logging_to_console_enabled" (on), 0x20
// "remain_log_files_enabled" (off), 0x40 "inmemory_logs_enabled" (on); 0x44 with every flag at
// its default. Filters, in order: with "remove_input_tracker_logging_filter" on, a record whose
// text holds "BROADCAST /input_tracker/events" is emptied (dropped); always, one final line feed
// is trimmed.
//
// The feature-flag store must exist. Any thread; the filters keep no state.

#include <cstdint>

#include "logging/configuration.h"

namespace norv::configuration::application {

std::uint32_t get_logging_options();

norv::logging::LogFilters make_log_filters();

}  // namespace norv::configuration::application
