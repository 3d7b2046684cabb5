/*
 * Collects log records in memory rings and hands them to an output function, normally on a
 * low-priority log thread. Globals::insert copies a record into the current ring through
 * write_entry, and take_one removes records one at a time. When a ring is four fifths full the
 * drainer puts a fresh one in its place and moves it to `old_`, which is emptied first. Whoever
 * drains or touches `old_` holds `drain_mutex_`; `read_` and `write_` have a lock each. After
 * shutdown, insert calls the output on the caller's thread.
 */
#include "logging/xlog/log_buffer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <iostream>
#include <new>

#include "foundation/threading/thread_name.h"
#include "logging/xlog/log_file.h"
#include "logging/xlog/safe_format.h"
#include "logging/xlog/xlog.h"

namespace xlog {
namespace {

// Distance from read to write round the ring: total 10, read 8, write 3 gives 5. Equal positions
// give 0, so a completely full ring would look empty; write_entry stops short of that.
std::uint64_t used(std::uint64_t total, std::uint64_t read, std::uint64_t write) {
  return (total - read + write) % total;
}

// The buffer's own messages, tag "xlog", only while xlog is on.
__attribute__((format(printf, 3, 4))) void log_status(int level, const char* function, const char* format,
                                                      ...) {
  if (!isLoggingEnabled()) return;
  va_list arguments;
  va_start(arguments, format);
  xlog_vprintf("xlog", level, function, format, arguments);
  va_end(arguments);
}

constexpr auto kThreadProc = "xlog::LogBuffer::logthreadproc";

}  // namespace

// ---- one ring ----------------------------------------------------------------------------

LogBuffer::LogBuffer(std::uint64_t entry_count, std::uint64_t byte_count)
    : entry_count_(entry_count),
      entry_fifth_(entry_count / 5),
      byte_count_(byte_count),
      byte_fifth_(byte_count / 5) {
  try {
    entries_.reset(new Slot[entry_count]);
    text_.reset(new char[byte_count]);
  } catch (const std::bad_alloc& error) {
    std::cerr << "Failed to allocate memory in LogBuffer constructor: " << error.what() << std::endl;
    throw;
  }
}

LogBuffer::Position LogBuffer::read_position() const {
  std::lock_guard guard(read_lock_);
  return read_;
}

LogBuffer::Position LogBuffer::write_position() const {
  std::lock_guard guard(write_lock_);
  return write_;
}

LogBuffer::Usage LogBuffer::usage() const {
  const Position write = write_position();
  const Position read = read_position();
  return {used(entry_count_, read.index, write.index), used(byte_count_, read.offset, write.offset)};
}

LogBuffer::WriteResult LogBuffer::write_entry(Globals& globals, std::uint64_t steady_us,
                                              std::uint64_t wall_us, std::uint32_t thread_id,
                                              std::uint32_t level, const char* tag, const char* function,
                                              const char* message, std::size_t length) {
  const std::size_t tag_length = std::strlen(tag);
  const std::size_t function_length = std::strlen(function);
  // The 5 covers two dashes and three terminators: tag "net", function "f" and message "hi" need
  // 11 bytes.
  const std::uint64_t need = tag_length + function_length + length + 5;

  // A ring that the drainer has let go is never read again: a writer that enters it must not
  // store anything. The drainer sets `retired_` and then looks at `active_writers_`; a writer
  // raises `active_writers_` and then looks at `retired_`, so one of them sees the other.
  active_writers_.fetch_add(1);
  if (retired_.load()) {
    active_writers_.fetch_sub(1);
    return WriteResult::retired;
  }
  Position claimed;
  std::uint64_t skip;
  while (true) {
    claimed = write_position();
    // A record is stored in one piece. If it does not fit before the end of the text, it starts at
    // 0 instead: with 1000 bytes, offset 990 and need 30, 10 are skipped and the next offset is
    // 30.
    skip = need > byte_count_ - claimed.offset ? byte_count_ - claimed.offset : 0;
    const Position read = read_position();
    const std::uint64_t used_bytes = used(byte_count_, read.offset, claimed.offset);
    const std::uint64_t used_entries = used(entry_count_, read.index, claimed.index);
    // The margins keep the write position from catching up with the read position, which would
    // look empty: a ring of 10 slots refuses once 8 are in use. A refused record is counted and
    // dropped.
    if (used_bytes + skip + need + 100 >= byte_count_ || used_entries + 2 >= entry_count_) {
      globals.lost_.fetch_add(1);
      globals.lost_total_.fetch_add(1);
      active_writers_.fetch_sub(1);
      return WriteResult::refused;
    }
    // Called before `write_lock_` is taken, since the report is itself a log message and may need
    // this ring.
    globals.report_overruns();
    const Position next{(claimed.index + 1) % entry_count_, (claimed.offset + skip + need) % byte_count_};
    std::lock_guard guard(write_lock_);
    if (write_ == claimed) {
      write_ = next;
      break;
    }
  }

  Slot& slot = entries_[claimed.index];
  slot.skipped = skip;
  slot.steady_us = steady_us;
  slot.wall_us = wall_us;
  slot.thread_id = thread_id;
  slot.level = level;
  slot.size = need;
  char* record = text_.get() + (skip != 0 ? 0 : claimed.offset);
  record[0] = '-';
  std::memcpy(record + 1, tag, tag_length);
  record[tag_length + 1] = '-';
  record[tag_length + 2] = '\0';
  std::memcpy(record + tag_length + 3, function, function_length);
  record[tag_length + 3 + function_length] = '\0';
  std::memcpy(record + tag_length + 4 + function_length, message, length);
  record[need - 1] = '\0';
  // State 0 hands the record over: the release pairs with the exchange in take_one, so the drainer
  // sees slot and text complete. It must come after the writes to them.
  slot.state.store(0, std::memory_order_release);
  globals.pending_.fetch_add(1);
  globals.arrivals_.fetch_add(1);
  active_writers_.fetch_sub(1);
  globals.signal_log_thread();

  // This writer came in before shutdown, but the log thread may already have ended, so it empties
  // the rings itself.
  if (globals.shutdown_ && globals.write_to_file_) {
    std::lock_guard drain(globals.drain_mutex_);
    while (globals.output_from_oldest_buffer()) {
    }
  }
  return WriteResult::stored;
}

// True means call again, not that a record was taken; false means the ring is empty. Drainers must
// run one at a time, as `read_` is read here and replaced later without a check.
bool LogBuffer::take_one(Globals& globals, bool write) {
  const Position read = read_position();
  if (read == write_position()) return false;
  Slot& slot = entries_[read.index];
  // The exchange also leaves the slot at 1, so that the next writer's unfinished record is not
  // taken for a ready one.
  if (slot.state.exchange(1, std::memory_order_acq_rel) == 1) return true;  // still being written
  if (write)
    globals.options_.output(slot.steady_us, slot.wall_us, slot.thread_id, slot.level,
                            text_.get() + (slot.skipped != 0 ? 0 : read.offset));
  globals.pending_.fetch_sub(1);
  const Position next{(read.index + 1) % entry_count_,
                      (read.offset + slot.skipped + slot.size) % byte_count_};
  // Moved on last: from here writers may reuse the slot and the text that the output function was
  // given.
  std::lock_guard guard(read_lock_);
  read_ = next;
  return true;
}

bool LogBuffer::output_one(Globals& globals) { return take_one(globals, true); }
bool LogBuffer::discard_one(Globals& globals) { return take_one(globals, false); }

// `retired_` stays set even when the answer is false: new writers are turned away while the caller
// comes back until those inside have left and their records are drained.
bool LogBuffer::retire_if_idle() {
  retired_.store(true);
  return active_writers_.load() == 0 && read_position() == write_position();
}

// ---- the process-wide buffer --------------------------------------------------------------

LogBuffer::Globals::Globals(Options options) : options_(std::move(options)) {
  if (!options_.output) options_.output = output_to_file;
  if (!options_.flush) options_.flush = flush_logfile;
}

// The log thread uses this object's members, so it must be joined before they are destroyed.
LogBuffer::Globals::~Globals() {
  constexpr auto kFunction = "xlog::LogBuffer::Globals::~Globals";
  log_status(2, kFunction, "enter");
  shutdown();
  log_status(2, kFunction, "exit");
}

LogBuffer::Globals& LogBuffer::Globals::instance() {
  static Globals globals{Options{}};
  return globals;
}

bool LogBuffer::insert(std::uint64_t steady_us, std::uint64_t wall_us, std::uint32_t thread_id,
                       std::uint32_t level, const char* tag, const char* function, const char* message,
                       std::size_t length) {
  return Globals::instance().insert(steady_us, wall_us, thread_id, level, tag, function, message, length);
}
void LogBuffer::set_write_to_file(bool write) { Globals::instance().set_write_to_file(write); }
bool LogBuffer::is_shut_down() { return Globals::instance().is_shut_down(); }
void LogBuffer::shutdown() { Globals::instance().shutdown(); }

bool LogBuffer::Globals::insert(std::uint64_t steady_us, std::uint64_t wall_us, std::uint32_t thread_id,
                                std::uint32_t level, const char* tag, const char* function,
                                const char* message, std::size_t length) {
  if (shutdown_) {
    // Two spare zero bytes keep the record's three texts terminated even when it is cut short.
    char record[1024 + 2] = {};
    safe_snprintf(record, 1024, "-%s-%c%s%c%.*s", tag, '\0', function, '\0', static_cast<int>(length),
                  message);
    options_.output(steady_us, wall_us, thread_id, level, record);
    options_.flush("insert");
    return true;
  }
  while (true) {
    auto ring = current_.load();
    if (!ring) {
      std::shared_ptr<LogBuffer> fresh;
      try {
        fresh = std::make_shared<LogBuffer>(options_.ring_entries, options_.ring_bytes);
      } catch (const std::bad_alloc&) {
        return false;
      }
      // If another thread installed a ring first, the failed exchange loads that one into `ring`.
      // Only the winner starts the log thread.
      if (current_.compare_exchange_strong(ring, fresh)) {
        ring = fresh;
        start_log_thread();
      }
    }
    const auto result =
        ring->write_entry(*this, steady_us, wall_us, thread_id, level, tag, function, message, length);
    if (result != WriteResult::retired) return result == WriteResult::stored;
  }
}

void LogBuffer::Globals::start_log_thread() {
  if (!options_.start_log_thread) return;
  std::lock_guard guard(thread_mutex_);
  // shutdown sets `shutdown_` before it takes `thread_mutex_`: either this test sees the flag, or
  // shutdown finds the thread and joins it.
  if (shutdown_ || thread_.joinable()) return;
  thread_ = std::thread([this] { logthreadproc(); });
}

void LogBuffer::Globals::report_overruns() {
  // Before xlog runs (a buffer of its own) the count waits for a report that can be made.
  if (!isInitialized() || lost_.load() == 0) return;
  // Taking the count first lets one thread report it, and a report that passes through write_entry
  // does not report it again. With logging off the count is dropped.
  const std::uint64_t count = lost_.exchange(0);
  if (count == 0 || !isLoggingEnabled()) return;
  if (!xlog_printf("xlog", 0, "xlog::LogBuffer::report_overruns",
                   "xLog overrun detected by reader, lost %d messages around this time",
                   static_cast<int>(count)))
    lost_.fetch_add(count);
}

// Needs `drain_mutex_`, as it changes `old_`. With `force` the new ring grows, threefold where the
// old one is nearly full and twofold otherwise; without it the new ring has the configured size.
// Answers the current ring, or null before there is one.
std::shared_ptr<LogBuffer> LogBuffer::Globals::enlarge_buffer_if_necessary(bool force) {
  constexpr auto kFunction = "xlog::LogBuffer::enlarge_buffer_if_necessary";
  auto current = current_.load();
  if (!current) return nullptr;
  const std::uint64_t entries = current->entry_count_;
  const std::uint64_t bytes = current->byte_count_;
  const Usage use = current->usage();
  // With 1000 entries a fifth is 200, so 800 in use count as high.
  const bool entries_high = use.entries >= entries - current->entry_fifth_;
  const bool bytes_high = use.bytes >= bytes - current->byte_fifth_;
  if (!entries_high && !bytes_high) return current;
  report_overruns();
  const std::uint64_t new_entries = force ? (entries_high ? 3 : 2) * entries : options_.ring_entries;
  const std::uint64_t new_bytes = force ? (bytes_high ? 3 : 2) * bytes : options_.ring_bytes;
  std::shared_ptr<LogBuffer> fresh;
  try {
    fresh = std::make_shared<LogBuffer>(new_entries, new_bytes);
  } catch (const std::bad_alloc&) {
    log_status(0, kFunction, "LogBuffer: Unable to allocate memory for buffer.");
    return current_.load();
  }
  if (current_.compare_exchange_strong(current, fresh)) {
    old_.push_back(current);
    log_status(2, kFunction, "xLog enlarged buffer from %u/%u to %u/%u, currently using %u/%u",
               static_cast<unsigned>(entries), static_cast<unsigned>(bytes),
               static_cast<unsigned>(new_entries), static_cast<unsigned>(new_bytes),
               static_cast<unsigned>(use.entries), static_cast<unsigned>(use.bytes));
  } else {
    log_status(0, kFunction, "xLog logbuffer update failed");
  }
  return current_.load();
}

// Takes at most one record per call, oldest ring first; the caller holds `drain_mutex_` and
// repeats until the answer is false.
bool LogBuffer::Globals::output_from_oldest_buffer() {
  enlarge_buffer_if_necessary(true);
  while (old_.size() > 1) {
    const auto oldest = old_.front();
    if (oldest->output_one(*this)) return true;
    // A writer may still be inside (it loaded the ring before it was replaced): come back.
    if (!oldest->retire_if_idle()) return true;
    const Usage use = oldest->usage();
    // Writing may have logged, and that may have drained and let rings go already.
    if (!old_.empty() && old_.front() == oldest) old_.pop_front();
    log_status(2, "xlog::LogBuffer::output_from_oldest_buffer",
               "xLog deleting old log buffer containing %u/%u", static_cast<unsigned>(use.entries),
               static_cast<unsigned>(use.bytes));
  }
  // The last old ring stays listed even when empty, so a late writer's record in it is still
  // found; it is let go once another ring joins `old_`.
  if (old_.size() == 1) {
    const auto last = old_.front();
    if (last->output_one(*this)) return true;
  }
  const auto current = current_.load();
  return current && current->output_one(*this);
}

std::size_t LogBuffer::Globals::old_ring_count() {
  std::lock_guard drain(drain_mutex_);
  return old_.size();
}

void LogBuffer::Globals::signal_log_thread() {
  // The log thread sets `sleeping_` before it tests its wake condition under `mutex_`; taking
  // the mutex here when it is set orders this signal after the thread has begun to wait.
  if (sleeping_.load()) {
    std::lock_guard guard(mutex_);
  }
  wake_.notify_one();
}

// The caller holds `mutex_` through `lock`. Writers raise their counters before they look at
// `sleeping_`, so either they see it set or `wake` sees their record. False means the limit passed
// with `wake` still false.
template <typename Predicate>
bool LogBuffer::Globals::wait_on_log_thread(std::unique_lock<std::mutex>& lock,
                                            std::chrono::milliseconds limit, Predicate wake) {
  sleeping_.store(true);
  const bool woken = wake_.wait_for(lock, limit, wake);
  sleeping_.store(false);
  return woken;
}

// Needs `drain_mutex_` and a ring in `old_`. Retiring sends new writers to the current ring; the
// loop then waits out records still being written. Each discarded record lowers `pending_`, which
// the log thread tests before it ends.
void LogBuffer::Globals::discard_oldest_old_ring() {
  log_status(2, kThreadProc, "we now have %zu buffers with %zu messages, discarding oldest one", old_.size(),
             static_cast<std::size_t>(pending_.load()));
  const auto oldest = old_.front();
  old_.pop_front();
  oldest->retire_if_idle();
  while (oldest->discard_one(*this)) {
  }
  log_status(2, kThreadProc, "old buffer discarded, now down to %zu buffers with %zu messages", old_.size(),
             static_cast<std::size_t>(pending_.load()));
}

void LogBuffer::Globals::logthreadproc() {
  utils::threading::SetThreadName("xlog");
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);  // the lowest priority
  std::unique_lock lock(mutex_);
  wait_on_log_thread(lock, std::chrono::milliseconds(100), [this] { return shutdown_.load(); });
  lock.unlock();
  log_status(2, kThreadProc, "log thread starting");
  bool flushed_once = false;
  while (true) {
    if (shutdown_ && pending_ == 0) break;
    if (!write_to_file_) {
      if (shutdown_) break;
      // Noted before the ring is looked at, so that a message that arrives meanwhile is not
      // slept through.
      const std::uint64_t before = arrivals_;
      {
        std::lock_guard drain(drain_mutex_);
        // Nothing is drained while file output is off: full rings are replaced by ones of the
        // configured size, and the oldest is discarded when a fifth joins `old_`.
        enlarge_buffer_if_necessary(false);
        if (old_.size() > 4) discard_oldest_old_ring();
      }
      lock.lock();
      wait_on_log_thread(lock, std::chrono::hours(24), [&] { return arrivals_ != before || shutdown_; });
      lock.unlock();
      continue;
    }
    bool progress;
    {
      std::lock_guard drain(drain_mutex_);
      progress = output_from_oldest_buffer();
    }
    if (progress) continue;
    lock.lock();
    const bool woken =
        wait_on_log_thread(lock, std::chrono::seconds(10), [this] { return pending_ != 0 || shutdown_; });
    lock.unlock();
    if (woken) continue;
    options_.flush("logthreadproc");
    // Logged once only: this message is itself a record, and one per flush would keep an idle log
    // growing.
    if (!flushed_once) log_status(2, kThreadProc, "First flush");
    flushed_once = true;
  }
  log_status(2, kThreadProc, "log thread exiting");
}

void LogBuffer::Globals::shutdown() {
  constexpr auto kFunction = "xlog::LogBuffer::shutdown";
  // Only the first caller does the work; a later one returns at once, perhaps before the thread
  // has ended.
  if (shutdown_.exchange(true)) {
    log_status(2, kFunction, "already shut down");
    return;
  }
  log_status(2, kFunction, "_shutdown set to true");
  { std::lock_guard guard(mutex_); }
  log_status(2, kFunction, "notifying logging thread of shutdown");
  // Passing through `mutex_` after setting the flag means the log thread is either already
  // waiting, and gets this signal, or has yet to test the flag and sees it.
  wake_.notify_all();
  std::lock_guard guard(thread_mutex_);
  if (thread_.joinable()) {
    log_status(2, kFunction, "joining log thread");
    thread_.join();
  }
  log_status(2, kFunction, "logging is now direct to file");
}

}  // namespace xlog
