/*
 * Filters each log message by level and tag and sends it to the console outputs, the log buffer or
 * both. Every call first passes through a one-time initialisation that reads the settings and,
 * when file output is asked for, opens the log file and purges old ones. The message is then
 * formatted once into a stack buffer; the buffer record is inserted before the console line is
 * built, and a refused insert ends the call. The settings object and the initialisation state are
 * shared by all threads.
 */
#include "logging/xlog/xlog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "logging/xlog/log_buffer.h"
#include "logging/xlog/log_file.h"
#include "logging/xlog/message_text.h"
#include "logging/xlog/process_info.h"
#include "logging/xlog/safe_format.h"
#include "logging/xlog/settings.h"
#include "win/debugger.h"

namespace xlog {
namespace {

constexpr std::size_t kMessageBuffer = 1024;

// The first call reads the settings. Calls of other threads wait until it is done (they must
// not read the tag sets while these are filled); calls of the initialising thread itself (the
// header block it logs) go ahead, since the settings they need are already in place.
class FirstCall {
 public:
  // A finished state costs one atomic load. The acquire here pairs with the release store at the
  // end, so a thread that sees kDone also sees the filled tag sets.
  void ensure() {
    if (state_.load(std::memory_order_acquire) == kDone) return;
    std::unique_lock lock(mutex_);
    if (state_ == kDone) return;
    if (state_ == kRunning) {
      // Logging inside initialise() comes back here on the same thread; waiting for kDone would
      // then block forever.
      if (owner_ == std::this_thread::get_id()) return;
      done_.wait(lock, [this] { return state_ == kDone; });
      return;
    }
    state_ = kRunning;
    owner_ = std::this_thread::get_id();
    // The mutex must be free while initialise() runs, since its own log calls lock it again and
    // std::mutex is not recursive.
    lock.unlock();
    initialise();
    lock.lock();
    state_.store(kDone, std::memory_order_release);
    done_.notify_all();
  }

  void reset() {
    std::lock_guard lock(mutex_);
    state_ = kNone;
  }

  bool done() const { return state_.load(std::memory_order_acquire) == kDone; }

 private:
  static constexpr int kNone = 0, kRunning = 1, kDone = 2;

  static void initialise() {
    Settings& current = settings();
    read_main_settings(current);
    // With logging off, no tags are read and no file is opened, yet the state still becomes kDone,
    // so the registry is not read again.
    if (current.logging.load() == 0) return;
    read_tag_settings(current);
    const bool to_file = (current.loggingoutput.load() & kOutputFile) != 0;
    // Set in both cases, so a value left from before a reset() does not survive.
    LogBuffer::set_write_to_file(to_file);
    if (to_file) {
      open_logfile(nullptr);
      XLogPlatformSpecific::purgeOldLogFiles(process_short_name(executable_path()).c_str(), "xlog");
    } else {
      xlog_info();
    }
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::atomic<int> state_{kNone};
  // Meaningful only while state_ is kRunning; read and written under mutex_.
  std::thread::id owner_;
};

FirstCall& first_call() {
  static auto* const instance = new FirstCall;  // never destroyed: logging runs until exit
  return *instance;
}

std::uint64_t microseconds(auto time_point) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(time_point.time_since_epoch()).count());
}

// `line` must be null-terminated as well as `length` long: stdout takes the length, the debugger
// stops at the null. Once the log buffer is shut down, each line is flushed at once.
void write_console_line(std::uint32_t output, const char* line, std::size_t length) {
  if (output & kOutputStdout) {
    std::fwrite(line, 1, length, stdout);
    if (LogBuffer::is_shut_down()) std::fflush(stdout);
  }
  if (output & kOutputDebugger) win::OutputDebugStringA(line);
}

}  // namespace

const char* level_name(int level) {
  switch (level) {
    case 0:
      return "ERROR";
    case 1:
      return "WARNING";
    case 2:
      return "INFO";
    case 3:
      return "DEBUG";
    default:
      return "VERBOSE";
  }
}

bool isLoggingEnabled() { return settings().logging.load() != 0; }

bool isInitialized() { return first_call().done(); }

bool xlog_printf(const char* tag, int level, const char* function, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const bool handled = xlog_vprintf(tag, level, function, format, arguments);
  va_end(arguments);
  return handled;
}

bool xlog_vprintf(const char* tag, int level, const char* function, const char* format, va_list arguments) {
  first_call().ensure();
  const Settings& current = settings();
  if (current.logging.load() == 0) return true;
  const std::uint64_t steady_us = microseconds(std::chrono::steady_clock::now());
  const std::uint64_t wall_us = microseconds(std::chrono::system_clock::now());
  // A negative level turns into a huge number: -1 becomes 4294967295 and so fails any lower limit.
  const auto level_number = static_cast<std::uint32_t>(level);
  const std::uint32_t output = current.loggingoutput.load();
  bool console =
      (output & (kOutputStdout | kOutputDebugger)) != 0 && level_number <= current.logTagLevel.load();
  const bool file = (output & (kOutputFile | kOutputMemory)) != 0 && level_number <= current.fileLevel.load();

  std::string_view shown_tag = tag ? tag : "";
  std::size_t skipped_prefix = 0;
  if (console) {
    // The prefix is sought in the format, not in the finished text. For "-DB- open %s" the tag is
    // "DB", and 2 + 3 = 5 characters ("-DB- ") are cut from the console text later. This tag
    // replaces the caller's for the console filter only.
    if (const auto prefix = find_tag_prefix(format)) {
      shown_tag = prefix->tag;
      skipped_prefix = prefix->tag.size() + 3;
    }
    console = current.console_allows(shown_tag, level_number);
  }
  if (!console && !file) return true;

  char message[kMessageBuffer];
  const int length = safe_vsnprintf(message, sizeof message, format, arguments);
  // The record takes the caller's own tag and the whole message, prefix included. A refusal
  // returns before any console output.
  if (file &&
      !LogBuffer::insert(steady_us, wall_us, static_cast<std::uint32_t>(::syscall(SYS_gettid)), level_number,
                         tag ? tag : "", function ? function : "", message, static_cast<std::size_t>(length)))
    return false;

  if (console) {
    const std::string_view short_name = short_function_name(function ? function : "");
    std::string_view text(message, static_cast<std::size_t>(length));
    // remove_prefix past the end is undefined, so the cut is limited to the text's length.
    text.remove_prefix(std::min(skipped_prefix, text.size()));
    text = strip_function_names(text, short_name);
    // The stripped view need not end in a null, which "%s" requires.
    const std::string body(text);
    char line[kMessageBuffer];
    const int line_length =
        skipped_prefix != 0
            ? safe_snprintf(line, sizeof line, "%s - %.*s -%.*s- %s\n", level_name(level),
                            static_cast<int>(short_name.size()), short_name.data(),
                            static_cast<int>(shown_tag.size()), shown_tag.data(), body.c_str())
            : safe_snprintf(line, sizeof line, "%s - %.*s %s\n", level_name(level),
                            static_cast<int>(short_name.size()), short_name.data(), body.c_str());
    write_console_line(output, line, static_cast<std::size_t>(line_length));
  }
  return true;
}

bool xAssert(bool condition, const char* expression, const char* file, int line) {
  if (condition) return false;
  if (isLoggingEnabled())
    xlog_printf("xlog", 0, "xlog::xAssert", "%s(%d): ASSERT FAILURE! Expression: %s\n", file, line,
                expression);
  return true;
}

namespace testing {

void reset() {
  close_logfile();
  settings().reset();
  // Last, so that the next call runs initialise() over settings already put back.
  first_call().reset();
}

}  // namespace testing

}  // namespace xlog
