#pragma once
// norv::installer::file_store: the part that the small settings stores of the product share (the
// device ownership map and the app permissions). Each store keeps its content in memory, guarded by
// one reader-writer lock, with a flag that says whether the content came from its file; it reads
// the file only in load and replaces it only in write, through the synchronized file writer
// (flushed temporary file renamed over the old one, no backup).
//
// A store owns one file_store and passes its own steps (clear, parse, print, report) to load and
// write. Writes take the lock exclusively, so two writes of the same store never interleave their
// temporary-file and rename steps, and no change happens while a write prints the content.
//
// Threads: any thread may call any member. The lock is not re-entrant: the steps passed in must
// not call back into the store's locking operations.

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace norv::installer {

// Why a write failed; the numbers are those of the settings error codes that reports carry.
enum class store_write_failure : int {
  unknown = 0,
  permissions = 1,
  low_disk_space = 2,
};

class file_store {
 public:
  using validator = std::function<bool(std::string)>;

  struct load_steps {
    std::function<void()> clear;                    // empties the content in place
    std::function<bool()> exists;                   // whether the file is there (may throw)
    std::function<void()> missing;                  // reports a file that does not exist yet
    validator check;                                // accepts the file's text before it is used
    std::function<bool(const std::string&)> adopt;  // parses the text into the content
  };

  struct write_steps {
    std::function<std::optional<std::string>()> print;  // the content's text; nullopt: give up
    validator check;                                     // accepts the text before it is written
    std::function<void(store_write_failure)> failed;     // reports a write that did not happen
  };

  // Under the exclusive lock: true at once when loaded and not forced; otherwise clears the
  // content and loaded, and reads the file into the content. true when it is loaded afterwards.
  bool load(const std::string& path, bool force, const load_steps& steps);

  // Under the exclusive lock: prints the content and replaces the file. true when the file was
  // replaced; the content then counts as loaded, since the file holds it. Exceptions of the steps
  // and of the writer reach the caller, the lock released.
  bool write(const std::string& path, const write_steps& steps);

  void invalidate();

  std::shared_lock<std::shared_mutex> read_lock() { return std::shared_lock(lock_); }
  std::unique_lock<std::shared_mutex> change_lock() { return std::unique_lock(lock_); }

 private:
  std::shared_mutex lock_;
  bool loaded_ = false;
};

}  // namespace norv::installer
