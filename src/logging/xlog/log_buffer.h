#pragma once
// xlog::LogBuffer: the fixed-size ring of entries and text into which many threads copy the
// messages meant for the xlog file, and the one low-priority log thread that takes them out in
// order and writes them (log_file.h).
//
// Writers claim ring space under a short spin lock and then fill their slot without a lock; the
// log thread never overtakes a slot that is still being written. A ring that reaches four fifths
// of its entries or bytes is replaced by a larger one (file mode) or a new default one (memory
// only, where at most four old rings are kept); a full ring refuses the message, counts it as
// lost and a later writer reports the count. At process exit the log thread is stopped after it
// has written what is pending, and later messages are written straight to the file.
//
// Ownership: the process-wide LogBuffer::Globals own the rings (shared pointers: a writer may
// still complete a record in a ring that was just replaced; replaced rings are drained before
// newer ones, and a ring is only let go once no writer is inside it). Threads: any thread may
// call the static functions; the old-ring list and the read side of the rings are used by one
// drainer at a time (the log thread, or after shutdown a writer), under the drain mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/xlog/spin_lock.h"

namespace xlog {

class LogBuffer {
 public:
  class Globals;

  struct Position {
    std::uint64_t index = 0;   // entry slot
    std::uint64_t offset = 0;  // byte in the text array
    friend bool operator==(const Position&, const Position&) = default;
  };
  struct Usage {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
  };
  enum class WriteResult { stored, refused, retired };

  static constexpr std::uint64_t kDefaultEntries = 12500;
  static constexpr std::uint64_t kDefaultBytes = 1250000;

  // A new ring; an allocation failure is reported on the standard error stream and thrown on.
  LogBuffer(std::uint64_t entry_count, std::uint64_t byte_count);

  // The process-wide buffer (the Globals below).
  static bool insert(std::uint64_t steady_us, std::uint64_t wall_us, std::uint32_t thread_id,
                     std::uint32_t level, const char* tag, const char* function, const char* message,
                     std::size_t length);
  static void set_write_to_file(bool write);
  static bool is_shut_down();
  static void shutdown();

  // Claims space for one record and copies it in. `retired` means that the ring is no longer
  // read: the caller must use the current ring instead.
  WriteResult write_entry(Globals& globals, std::uint64_t steady_us, std::uint64_t wall_us,
                          std::uint32_t thread_id, std::uint32_t level, const char* tag, const char* function,
                          const char* message, std::size_t length);
  // Takes out (and writes) the oldest entry; true when it made progress or the oldest entry is
  // still being written. Drainer only.
  bool output_one(Globals& globals);
  // The same without writing the entry.
  bool discard_one(Globals& globals);

  // Marks the ring as no longer read and tells whether it may be let go: no writer is inside
  // and nothing is left in it. Drainer only.
  bool retire_if_idle();

  Usage usage() const;
  Position read_position() const;
  Position write_position() const;
  std::uint64_t entry_count() const { return entry_count_; }
  std::uint64_t byte_count() const { return byte_count_; }

 private:
  struct Slot {
    std::uint64_t skipped = 0;  // tail of the text array left empty before this record
    std::uint64_t steady_us = 0;
    std::uint64_t wall_us = 0;
    std::uint32_t thread_id = 0;
    std::uint32_t level = 0;
    std::uint64_t size = 0;
    std::atomic<std::uint32_t> state{1};  // 1 free or still being written, 0 complete
  };

  bool take_one(Globals& globals, bool write);

  std::unique_ptr<Slot[]> entries_;
  std::uint64_t entry_count_;
  std::uint64_t entry_fifth_;
  std::unique_ptr<char[]> text_;
  std::uint64_t byte_count_;
  std::uint64_t byte_fifth_;
  mutable SpinLock read_lock_;
  Position read_;
  mutable SpinLock write_lock_;
  Position write_;
  std::atomic<std::uint32_t> active_writers_{0};
  std::atomic<bool> retired_{false};
};

class LogBuffer::Globals {
 public:
  using Output = std::function<void(std::uint64_t steady_us, std::uint64_t wall_us, std::uint32_t thread_id,
                                    std::uint32_t level, const char* record)>;
  using Flush = std::function<void(const char* caller)>;

  struct Options {
    std::uint64_t ring_entries = kDefaultEntries;
    std::uint64_t ring_bytes = kDefaultBytes;
    Output output;  // default: output_to_file
    Flush flush;    // default: flush_logfile
    bool start_log_thread = true;
  };

  explicit Globals(Options options);
  // Shuts down (the log thread writes what is pending first).
  ~Globals();
  Globals(const Globals&) = delete;
  Globals& operator=(const Globals&) = delete;

  static Globals& instance();

  bool insert(std::uint64_t steady_us, std::uint64_t wall_us, std::uint32_t thread_id, std::uint32_t level,
              const char* tag, const char* function, const char* message, std::size_t length);
  void set_write_to_file(bool write) { write_to_file_ = write; }
  bool is_shut_down() const { return shutdown_; }
  void shutdown();

  std::shared_ptr<LogBuffer> enlarge_buffer_if_necessary(bool force);
  void report_overruns();
  bool output_from_oldest_buffer();

  // Observation for tests and benchmarks.
  std::uint64_t pending() const { return pending_; }
  std::uint64_t lost_total() const { return lost_total_; }
  std::size_t old_ring_count();
  std::shared_ptr<LogBuffer> current_ring() const { return current_.load(); }

 private:
  friend class LogBuffer;

  void logthreadproc();
  void start_log_thread();
  void discard_oldest_old_ring();
  // Waits (log thread) until `wake` holds or `limit` passes; true when it holds.
  template <typename Predicate>
  bool wait_on_log_thread(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                          Predicate wake);
  void signal_log_thread();

  Options options_;
  std::atomic<std::uint64_t> pending_{0};
  // Messages stored since start. Only ever grows, so the log thread can wait for "something new
  // arrived" even while discards lower `pending_` by as much as writers add.
  std::atomic<std::uint64_t> arrivals_{0};
  std::thread thread_;
  std::mutex thread_mutex_;  // guards starting and joining `thread_`
  std::mutex mutex_;         // paces the log thread, with `wake_`
  std::condition_variable wake_;
  std::atomic<bool> sleeping_{false};  // the log thread is at or in its wait
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> lost_total_{0};
  std::atomic<std::shared_ptr<LogBuffer>> current_;
  std::recursive_mutex drain_mutex_;  // one drainer at a time; the drainer may log
  std::deque<std::shared_ptr<LogBuffer>> old_;
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> write_to_file_{true};
};

}  // namespace xlog
