/*
 * Records running operations under increasing ids, with one mutex guarding the records, the
 * ignored names and the enabled flag. A tracked_operation takes an id from the live tracker in its
 * constructor and hands it back in its destructor. Id 0 passes through both ends as the mark that
 * nothing was recorded.
 */
#include "router/operation_tracker.h"

#include <chrono>

namespace norv::router {

namespace {

// Monotonic time does not advance while the machine sleeps, as the unbiased interrupt time.
std::uint64_t seconds_since_boot() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::uint64_t operation_tracker::begin_operation(const std::string& name,
                                                 const std::uint64_t& limit_seconds) {
  {
    std::lock_guard guard(lock_);
    if (!enabled_ || ignored_names_.count(name) != 0) return 0;
  }
  const std::uint64_t start = seconds_since_boot();
  std::lock_guard guard(lock_);
  // Counting up before use makes the first id 1, which keeps 0 free for operations that are not
  // tracked.
  const std::uint64_t id = ++last_id_;
  operations_[id] = operation{start, limit_seconds, name};
  return id;
}

void operation_tracker::end_operation(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard guard(lock_);
  if (!enabled_) return;
  operations_.erase(id);
}

void operation_tracker::set_enabled(bool enabled) {
  std::lock_guard guard(lock_);
  enabled_ = enabled;
}

// Affects later begins only: an operation already recorded under this name keeps its record and is
// still ended by its id.
void operation_tracker::ignore_name(const std::string& name) {
  std::lock_guard guard(lock_);
  ignored_names_.insert(name);
}

std::unordered_map<std::uint64_t, operation_tracker::operation> operation_tracker::operations() const {
  std::lock_guard guard(lock_);
  return operations_;
}

tracked_operation::tracked_operation(const std::string& name, std::uint64_t limit_seconds) {
  if (auto* tracker = operation_tracker::instance()) id_ = tracker->begin_operation(name, limit_seconds);
}

tracked_operation::~tracked_operation() {
  if (id_ == 0) return;
  if (auto* tracker = operation_tracker::instance()) tracker->end_operation(id_);
}

}  // namespace norv::router
