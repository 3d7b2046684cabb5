#pragma once
// The log call of the system: NORV_LOG_TRACE ... NORV_LOG_ERROR.
//
// Each call takes a printf-style format and its arguments, formats them with
// utils::string::Format and hands the text to spdlog's current default logger together with the
// call site's file, line and qualified function name ("norv::logging::ControllerImpl::Stop").
// When there is no default logger (after the logging controller has shut spdlog down) the call
// does nothing and its arguments are not evaluated. The text is formatted before the level test,
// and no line ending is added. Any thread may log at any time; a call never throws for a missing
// logger.
//
// The tagged form NORV_LOG_TAGGED(level, tag, format, ...) writes "[tag] text".

#include <memory>

#include <spdlog/spdlog.h>

#include "foundation/strings/format.h"

namespace norv::logging::detail {

// The qualified name of a function from its __PRETTY_FUNCTION__ text, without return type and
// parameters. The result has static storage: it is computed once per call site.
const char* qualified_function_name(const char* pretty_function);

void log_tagged(const std::shared_ptr<spdlog::logger>& logger, const spdlog::source_loc& where,
                spdlog::level::level_enum level, const char* tag, const std::string& text);

// Formats the text as utils::string::Format does, into a buffer on the stack when it fits, and
// hands the logger a view of it: the text is not copied into a string of its own on the way.
void log_formatted(spdlog::logger& logger, const spdlog::source_loc& where, spdlog::level::level_enum level,
                   const char* format, ...) __attribute__((format(printf, 4, 5)));

}  // namespace norv::logging::detail

namespace norv::logging {

// Whether a record of `level` would be stored now: there is a default logger, its level admits
// the record and so does the level of at least one of its sinks. The log call itself does not ask
// (it formats before the level test); this is for callers that would build a long series of
// records, such as a diagnostic dump, only to see every one of them dropped.
bool WillKeep(spdlog::level::level_enum level);

}  // namespace norv::logging

#define NORV_LOG_SOURCE_LOC_()                                                                  \
  ::spdlog::source_loc {                                                                        \
    __FILE__, __LINE__, [](const char* pretty) {                                                \
      static const char* const name = ::norv::logging::detail::qualified_function_name(pretty); \
      return name;                                                                              \
    }(__PRETTY_FUNCTION__)                                                                      \
  }

#define NORV_LOG_AT(level, ...)                                                                           \
  do {                                                                                                    \
    if (auto norv_log_logger_ = ::spdlog::default_logger()) {                                             \
      ::norv::logging::detail::log_formatted(*norv_log_logger_, NORV_LOG_SOURCE_LOC_(), level, __VA_ARGS__); \
    }                                                                                                     \
  } while (false)

#define NORV_LOG_TRACE(...) NORV_LOG_AT(::spdlog::level::trace, __VA_ARGS__)
#define NORV_LOG_DEBUG(...) NORV_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define NORV_LOG_INFO(...) NORV_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define NORV_LOG_WARN(...) NORV_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define NORV_LOG_ERROR(...) NORV_LOG_AT(::spdlog::level::err, __VA_ARGS__)

#define NORV_LOG_TAGGED(level, tag, ...)                                                        \
  do {                                                                                          \
    if (auto norv_log_logger_ = ::spdlog::default_logger()) {                                   \
      ::norv::logging::detail::log_tagged(norv_log_logger_, NORV_LOG_SOURCE_LOC_(), level, tag, \
                                          ::utils::string::Format(__VA_ARGS__));                \
    }                                                                                           \
  } while (false)
