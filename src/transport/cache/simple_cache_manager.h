#pragma once
// The capsule cache as a flat folder: one file per entry, named by the depot hash (ASCII letters
// and digits only, non-empty; every operation checks it first), whose last-write time records the
// entry's last use. Entries unused for more than 7 days are pruned. An entry is written aside
// (mode 0600), synced and renamed into place, so its name never holds a capsule cut short; a
// folder that has gone meanwhile is made again (0700) by the next add.
//
// Every operation holds the manager's lock for its whole run, so operations never overlap; none
// throws (failures are logged). Streams returned by find are read by their owners outside the
// lock; while any of them lives, prune waits up to 500 ms and then does nothing. A stream may
// outlive its manager, and end on any thread: a download job that holds one can end after the
// pipeline that owns the cache. Any thread.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/filesystem/path.h"
#include "foundation/threading/reference_counter.h"
#include "foundation/threading/rw_lock.h"
#include "transport/cache/cache_manager.h"

namespace norv::pipeline {

class simple_cache_manager : public cache_manager, private utils::threading::RWLock {
 public:
  // A stream returned by find: counts as open in its manager until it is destroyed. It shares
  // the count with the manager, so its end touches nothing of a manager that has gone.
  class returned_ifstream : public std::ifstream {
   public:
    returned_ifstream(const norv::filesystem::path& entry, const simple_cache_manager& manager);
    ~returned_ifstream() override;
    returned_ifstream(const returned_ifstream&) = delete;
    returned_ifstream& operator=(const returned_ifstream&) = delete;

   private:
    const std::shared_ptr<utils::threading::ReferenceCounter> open_streams_;
  };

  // Creates the folder when it is missing (a failure is logged; the folder is used all the same).
  explicit simple_cache_manager(const norv::filesystem::path& cache_folder);

  void set_cache_folder(const norv::filesystem::path& cache_folder);
  bool add(const std::string& depot_hash, std::istream& data) override;
  std::unique_ptr<std::istream> find(const std::string& depot_hash) override;
  void remove(const std::string& depot_hash) override;
  void prune() override;

 private:
  std::int64_t max_age_seconds_;
  norv::filesystem::path cache_folder_;
  // Shared with every stream find returned, which may outlive the manager.
  const std::shared_ptr<utils::threading::ReferenceCounter> open_streams_ =
      std::make_shared<utils::threading::ReferenceCounter>();
};

}  // namespace norv::pipeline
