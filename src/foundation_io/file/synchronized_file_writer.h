#pragma once
// norv::util::file::synchronized_file_writer owns one small data file (a JSON store) and
// replaces its whole content safely: the content is validated, written to the sibling ".temp"
// file, flushed to the disk, and then renamed over the owned file in one step, so that the file
// always holds either its old or its new content, also after a crash. With a backup asked for,
// the previous content is kept in the sibling ".backup" file (a hard link, or a copy).
//
// Ownership and threads: the writer is owned by its store object (shared ownership). write calls
// on one writer are serialized by its lock; writers of the same folder, also in other processes,
// exclude one another through the folder's coordination lock (standins/coordination_lock.h) for
// the duration of a write, waiting 30 seconds at most: a write that could not have it fails. read is static,
// takes no lock and may run on any thread.
//
// Permissions: a new file takes the permission bits of the file it replaces (0644 when there is
// none), or, for files that hold secrets, owner_only: the temporary file is created with mode 0600
// and so is every version of the owned file, whatever an older one had.

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

#include "foundation/filesystem/path.h"

namespace norv::util::file {

enum class write_result : std::uint8_t {
  written = 0,         // the new content is in place
  low_disk_space = 1,  // the temporary file could not be written and less than 1 MiB is free
  failed = 2,          // refused by the validator, or a write, link or rename failed
};

enum class file_mode : std::uint8_t {
  keep_existing = 0,  // the owned file's bits, 0644 for a new file
  owner_only = 1,     // 0600 from creation on
};

class synchronized_file_writer {
 public:
  using validator = std::function<bool(std::string)>;

  // `sync_to_disk` false skips the fsync calls (for measurements and throw-away files only).
  explicit synchronized_file_writer(std::string path, bool sync_to_disk = true,
                                    file_mode mode = file_mode::keep_existing);

  write_result write(const std::string& content, const bool& make_backup, const validator& validate);

  // Moves `source` over `target` in one step. A service process moves only inside the target's
  // folder and refuses links (rename_within_root); its failure is logged and thrown on.
  void rename(const norv::filesystem::path& source, const norv::filesystem::path& target);

  // The file's content when it is a regular file that the validator accepts; else, with
  // `try_backup`, the backup's (calling `backup_used`); else empty text.
  static std::string read(const std::string& path, const bool& try_backup, const validator& validate,
                          const std::function<void()>& backup_used);

  const std::string& path() const noexcept { return path_; }
  bool running_as_service() const noexcept { return running_as_service_; }

 private:
  write_result write_locked(const std::string& content, bool make_backup);

  const std::string path_;
  const bool sync_to_disk_;
  const file_mode mode_;
  const bool running_as_service_;
  std::shared_mutex lock_;
};

}  // namespace norv::util::file
