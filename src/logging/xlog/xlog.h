#pragma once
// xlog: a small self-contained logger, apart from the logging controller. Code calls
// xlog_printf with a tag, a level, its function name and a printf-style format. On the first
// call xlog reads its settings from the current user's registry key
// "SOFTWARE\Norrvale\xLog\xlog\<executable file name>", then filters each message by level and
// tag, writes a one-line form to standard output and the debugger (when asked), and hands
// messages meant for the log file to the log buffer (log_buffer.h), whose log thread writes
// them to an owner-only file in the user's temporary folder (log_file.h).
//
// Levels: 0 ERROR, 1 WARNING, 2 INFO, 3 DEBUG, 4 VERBOSE (higher numbers show as VERBOSE).
// Any thread may log at any time, also during process exit; calls that arrive while another
// thread runs the first-call initialisation wait for it to finish.

#include <cstdarg>

namespace xlog {

// True when the message was handled (also when xlog is off or the message filtered out); false
// when the log buffer refused it. `tag` and `function` are null-terminated (the function a
// qualified name or full signature).
bool xlog_printf(const char* tag, int level, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
bool xlog_vprintf(const char* tag, int level, const char* function, const char* format, va_list arguments)
    __attribute__((format(printf, 4, 0)));

// Whether xlog is on; test it before building costly log arguments.
bool isLoggingEnabled();

// Whether the first call has read the settings.
bool isInitialized();

// False when `condition` holds; otherwise logs "<file>(<line>): ASSERT FAILURE! Expression:
// <expression>" at level 0 (when xlog is on) and returns true, leaving the reaction to the caller.
bool xAssert(bool condition, const char* expression, const char* file, int line);

// The name a level is shown with.
const char* level_name(int level);

namespace testing {
// Test support: back to the state before the first call (initial settings, no open file), so
// that the next call reads the registry again. Call only while no other thread logs.
void reset();
}  // namespace testing

}  // namespace xlog
