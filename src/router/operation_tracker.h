#pragma once
// norv::router::operation_tracker: an optional, process-wide record of operations in progress,
// each with a name, its start time (whole seconds of monotonic time since boot, which leaves out
// time asleep) and a time limit in seconds. The router records each message it routes with
// send_message while the tracker exists (checked once at start-up); the operation id 0 means that
// nothing is tracked.
//
// The owner creates the instance with create() and removes it with destroy() while no operation
// is being begun or ended; any thread may begin and end operations.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "foundation/util/singleton.h"

namespace norv::router {

class operation_tracker : public norv::util::singleton<operation_tracker> {
 public:
  struct operation {
    std::uint64_t start_seconds = 0;
    std::uint64_t limit_seconds = 0;
    std::string name;
  };

  operation_tracker() = default;

  // Starts an operation; 0 when the tracker is disabled or the name is ignored.
  std::uint64_t begin_operation(const std::string& name, const std::uint64_t& limit_seconds);
  // Ends an operation; ids without a record and 0 change nothing.
  void end_operation(std::uint64_t id);

  void set_enabled(bool enabled);
  void ignore_name(const std::string& name);
  std::unordered_map<std::uint64_t, operation> operations() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::uint64_t, operation> operations_;
  std::unordered_set<std::string> ignored_names_;
  bool enabled_ = true;
  std::uint64_t last_id_ = 0;
};

// Begins an operation on construction when the tracker exists, and ends it on destruction.
class tracked_operation {
 public:
  tracked_operation(const std::string& name, std::uint64_t limit_seconds);
  ~tracked_operation();
  tracked_operation(const tracked_operation&) = delete;
  tracked_operation& operator=(const tracked_operation&) = delete;

  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_ = 0;
};

}  // namespace norv::router
