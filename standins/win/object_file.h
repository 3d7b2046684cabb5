#pragma once
// The file behind one handle of a named mutex or event (see win/synch.h): where a name lives,
// create-or-open under the namespace lock, the byte-range locks and the state record.
//
// Byte 0 is the presence lock (every handle holds it shared), byte 1 a mutex's ownership, byte 2
// guards an event's record. The record is short text stored from byte 16. Locks are
// open-file-description locks, so two handles of one process exclude each other as two processes
// do, and the kernel drops a handle's locks when its last descriptor closes.
//
// An object_file belongs to one handle; its callers serialise their own use of it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "win/handles.h"

namespace standins::objects {

enum class kind { mutex, event };

inline constexpr int kPresenceByte = 0;
inline constexpr int kOwnershipByte = 1;
inline constexpr int kRecordByte = 2;

class object_file {
 public:
  explicit object_file(int fd) : fd_(fd) {}
  ~object_file();
  object_file(const object_file&) = delete;
  object_file& operator=(const object_file&) = delete;

  int fd() const { return fd_; }

  // Takes the lock on `byte` without waiting (true when taken); `exclusive` a write lock, else a
  // read lock. lock_record waits for the exclusive record lock.
  bool try_lock(int byte, bool exclusive) const { return try_lock(fd_, byte, exclusive); }
  static bool try_lock(int fd, int byte, bool exclusive);
  void lock_record() const;
  static void unlock(int fd, int byte);

  std::string read_record() const;
  void write_record(std::string_view text) const { write_record(fd_, text); }
  static void write_record(int fd, std::string_view text);

 private:
  int fd_;
};

struct opened_object {
  std::unique_ptr<object_file> file;
  bool existed = false;  // another handle kept the object alive
};

// Creates or opens the object `name` (bytes) of `what`, under the namespace's lock. A new object
// gets `initial_record`. `open_only` refuses to create one (ERROR_FILE_NOT_FOUND). Nothing with
// the last error set: ERROR_INVALID_HANDLE when an object of the other kind has that name,
// ERROR_ACCESS_DENIED when a caller outside session 0 that is not elevated would create a Global
// object, ERROR_TIMEOUT when the namespace lock stays taken for seconds, ERROR_ACCESS_DENIED or
// ERROR_PATH_NOT_FOUND when the file cannot be made. Folders are made 0700 and files 0600; a
// call that may not create (an open, a refused Global create) makes no folder or file at all.
std::optional<opened_object> create_or_open(kind what, std::string_view name, bool open_only,
                                            std::string_view initial_record);

// The account that created the event behind `handle`, named or not; nothing, with
// ERROR_INVALID_HANDLE set, for a handle that is not an event.
std::optional<std::string> event_creator(win::HANDLE handle);

// The file name for `name` below .system/objects: "<namespace>/<escaped name>.<kind>".
std::string relative_path(kind what, std::string_view name);

// Calls `probe` until it answers true or `deadline` passes (none: for good), pausing 1 ms at
// first and at most 10 ms between probes. A deadline already past still probes once.
template <typename Probe>
bool poll_until(std::optional<std::chrono::steady_clock::time_point> deadline, Probe probe) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (probe()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) return false;
    auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause);
    if (deadline) step = std::min(step, *deadline - now);
    std::this_thread::sleep_for(step);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

// The deadline of a wait of `milliseconds` from now; none for INFINITE.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint32_t milliseconds);

}  // namespace standins::objects
