/*
 * Keeps capsules as files in one folder and ties three things together: the writer lock that every
 * operation takes, the files' last-write times, and a count of open streams. Adding copies to a
 * temporary name and renames; finding refreshes the time and hands out a stream that raises the
 * count; pruning waits for the count to reach zero and then deletes by age. Hashes are checked
 * before the lock is taken or a path is built from them.
 */
#include "transport/cache/simple_cache_manager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/filesystem/directory_iterator.h"
#include "foundation/filesystem/durable_write.h"
#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/private_folder.h"
#include "logging/log.h"

namespace norv::pipeline {
namespace {

constexpr std::int64_t k_max_age_seconds = 604800;  // 7 days
constexpr std::int64_t k_prune_wait_ms = 500;

// Without separators or dots a hash can only name something directly inside the cache folder. The
// explicit ranges do not depend on the locale, and bytes outside ASCII fail them.
bool is_valid_hash(const std::string& hash) {
  return !hash.empty() && std::all_of(hash.begin(), hash.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

// The count goes up whether or not the file could be opened, because the destructor lowers it in
// either case.
simple_cache_manager::returned_ifstream::returned_ifstream(const norv::filesystem::path& entry,
                                                           const simple_cache_manager& manager)
    : std::ifstream(entry.native(), std::ios::binary), open_streams_(manager.open_streams_) {
  open_streams_->Increment();
}

simple_cache_manager::returned_ifstream::~returned_ifstream() { open_streams_->Decrement(); }

simple_cache_manager::simple_cache_manager(const norv::filesystem::path& cache_folder)
    : max_age_seconds_(k_max_age_seconds) {
  set_cache_folder(cache_folder);
}

void simple_cache_manager::set_cache_folder(const norv::filesystem::path& cache_folder) {
  utils::threading::WriterLockGuard guard(*this);
  // Only the service reads its cache: the folder (and any parent it has to make) is its alone.
  std::error_code ec;
  if (!norv::filesystem::create_private_directories(cache_folder, ec))
    NORV_LOG_WARN("Failed to create cache folder %s. Error code: %d Error message: %s\n",
                  cache_folder.string().c_str(), ec.value(), ec.message().c_str());
  NORV_LOG_DEBUG("Cache folder is %s\n", cache_folder.string().c_str());
  // The folder is taken over even when it could not be created, since add tries to create it
  // again. Entries in a previous folder are not moved.
  cache_folder_ = cache_folder;
}

bool simple_cache_manager::add(const std::string& depot_hash, std::istream& data) {
  if (!is_valid_hash(depot_hash)) {
    NORV_LOG_ERROR("Invalid depot hash: %s\n", depot_hash.c_str());
    return false;
  }
  // Held from the existence check to the rename, so two adds of one hash through this manager
  // cannot both find the name free.
  utils::threading::WriterLockGuard guard(*this);
  const norv::filesystem::path entry = cache_folder_ / depot_hash;
  // Declared outside the try block so that the handler can delete the temporary file; an empty
  // path means there is none to delete.
  norv::filesystem::path partial;
  try {
    std::error_code ec;
    if (norv::filesystem::exists(entry, ec)) {
      NORV_LOG_INFO("Cache entry %s already exists, not overwriting.\n", depot_hash.c_str());
      return false;
    }
    NORV_LOG_DEBUG("Adding entry %s to local cache.\n", entry.string().c_str());
    // A folder removed since the start (by hand, by a cleaner) is made again, or no entry could
    // be added until the next start.
    if (!norv::filesystem::create_private_directories(cache_folder_, ec))
      throw norv::filesystem::filesystem_error("create_private_directories", cache_folder_, ec);
    // The entry's name only ever holds a whole capsule: the copy is written under a name that is
    // no hash (find never returns it; prune drops what a crash left of it), made durable, and
    // renamed into place. A half-written entry would be taken for the capsule of its MAC.
    partial = norv::filesystem::create_private_file(cache_folder_);
    if (!norv::filesystem::write_file(partial, data)) throw std::runtime_error("the copy did not complete");
    // A true result means an error here, the reverse of write_file above. The sync has to come
    // before the rename, or a crash could leave the final name on data that never reached the
    // disk.
    if (norv::filesystem::sync_to_disk(partial)) throw std::runtime_error("the copy could not be synced");
    norv::filesystem::rename(partial, entry);
    // The temporary name no longer exists, so a failure after this point must not try to remove
    // it.
    partial = norv::filesystem::path();
    // The rename itself lasts once the folder is synced; without it the entry may be missing
    // after a crash, which only costs a download.
    norv::filesystem::sync_to_disk(cache_folder_);
    return true;
  } catch (const std::runtime_error& error) {
    NORV_LOG_ERROR("Failed to add cache entry %s: %s\n", depot_hash.c_str(), error.what());
    std::error_code ignored;
    if (!partial.empty()) norv::filesystem::remove(partial, ignored);
    return false;
  }
}

std::unique_ptr<std::istream> simple_cache_manager::find(const std::string& depot_hash) {
  if (!is_valid_hash(depot_hash)) {
    NORV_LOG_ERROR("Invalid depot hash: %s\n", depot_hash.c_str());
    return nullptr;
  }
  // The exclusive lock covers the time update and the creation of the stream, so prune sees the
  // entry either before both or after both, with its new age and the raised count.
  utils::threading::WriterLockGuard guard(*this);
  const norv::filesystem::path entry = cache_folder_ / depot_hash;
  std::error_code ec;
  if (!norv::filesystem::is_regular_file(entry, ec)) {
    if (ec)
      NORV_LOG_ERROR("Cannot retrieve entry %s from local cache: %d: %s\n", depot_hash.c_str(), ec.value(),
                     ec.message().c_str());
    return nullptr;
  }
  NORV_LOG_DEBUG("Returning stream to %s from local cache.\n", entry.string().c_str());
  // Prune measures age from this time: an entry last used 900000 s ago counts as new again after a
  // find. If the update fails, the stream is still returned.
  norv::filesystem::last_write_time(entry, std::chrono::system_clock::now(), ec);
  if (ec)
    NORV_LOG_ERROR(
        "Could not update last write time for entry %s, this will likely result in the cached file being "
        "prematurely deleted: %d: %s\n",
        depot_hash.c_str(), ec.value(), ec.message().c_str());
  return std::make_unique<returned_ifstream>(entry, *this);
}

void simple_cache_manager::remove(const std::string& depot_hash) {
  if (!is_valid_hash(depot_hash)) {
    NORV_LOG_ERROR("Invalid depot hash: %s\n", depot_hash.c_str());
    return;
  }
  utils::threading::WriterLockGuard guard(*this);
  const norv::filesystem::path entry = cache_folder_ / depot_hash;
  std::error_code ec;
  // A missing entry is no error and is logged as removed. Unlike prune, this does not wait for
  // open streams.
  norv::filesystem::remove_all(entry, ec);
  if (ec)
    NORV_LOG_WARN("Failed to remove local cache file %s. Error code: %d Error message: %s",
                  entry.string().c_str(), ec.value(), ec.message().c_str());
  else
    NORV_LOG_DEBUG("Manually removed file %s from local cache.", entry.string().c_str());
}

void simple_cache_manager::prune() {
  utils::threading::WriterLockGuard guard(*this);
  // The wait runs under the writer lock, so find cannot hand out new streams meanwhile. Closing a
  // stream needs no lock, so the count can still fall; other operations may be held up for the 500
  // ms.
  if (!open_streams_->WaitForZeroFor(k_prune_wait_ms)) {
    NORV_LOG_WARN("Files from the cache are still in use, cannot prune.\n");
    return;
  }
  try {
    const auto now = std::chrono::system_clock::now();
    // Candidates are gathered first, so that no file is deleted while the folder is still being
    // listed.
    std::vector<norv::filesystem::path> candidates;
    for (norv::filesystem::directory_iterator it(cache_folder_), end; it != end; ++it) {
      const norv::filesystem::path file = it->path();
      if (!norv::filesystem::is_regular_file(file)) continue;
      // The cast drops fractions of a second: an age of 604800.9 s counts as 604800 and stays,
      // while 604801 s is over the limit. A time in the future gives a negative age and stays too.
      const auto age =
          std::chrono::duration_cast<std::chrono::seconds>(now - norv::filesystem::last_write_time(file))
              .count();
      if (age > max_age_seconds_) {
        candidates.push_back(file);
        NORV_LOG_DEBUG("Added file %s from local cache to candidates for pruning...\n",
                       file.string().c_str());
      }
    }
    for (const auto& file : candidates) {
      std::error_code ec;
      // A file that cannot be removed is logged and the loop goes on with the rest.
      norv::filesystem::remove(file, ec);
      if (ec)
        NORV_LOG_WARN("Failed to remove old local cache file %s. Error code: %d Error message: %s\n",
                      file.string().c_str(), ec.value(), ec.message().c_str());
      else
        NORV_LOG_DEBUG("Pruned file %s from local cache.\n", file.string().c_str());
    }
    NORV_LOG_DEBUG("Successfully pruned local cache.\n");
  } catch (const norv::filesystem::filesystem_error& error) {
    NORV_LOG_WARN("Failed to prune local cache files: %s\n", error.what());
  } catch (const std::filesystem::filesystem_error& error) {  // from the listing's increment
    NORV_LOG_WARN("Failed to prune local cache files: %s\n", error.what());
  }
}

}  // namespace norv::pipeline
