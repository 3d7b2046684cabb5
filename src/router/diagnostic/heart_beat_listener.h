#pragma once
// The process-wide heart-beat listener and the router's hand-over of its endpoints.
//
// The router hands the listener an endpoints callback at the end of its start-up and takes it
// back first thing in its shut-down (only with the feature flag "endpoint_heart_beat_enabled" on).
// The listener is a process singleton that its owner creates; without it both free functions only
// write an error record. The free functions read the instance pointer without a lock, so the
// listener must not be created or destroyed while they run.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/util/singleton.h"
#include "router/diagnostic/heart_beat_source.h"

namespace norv::diagnostic {

struct heart_beat_source_entry {
  std::string name;
  std::weak_ptr<heart_beat_source> source;
  bool flag = false;
};

using endpoints_callback = std::function<std::vector<heart_beat_source_entry>()>;

class heart_beat_listener_impl {
 public:
  virtual ~heart_beat_listener_impl() = default;

  // A non-empty callback replaces the stored one and makes the listener active; an empty one is
  // refused with an error record.
  void set_endpoints_callback(endpoints_callback callback);
  // Drops the callback; `active` becomes !deactivate.
  void clear_endpoints_callback(bool deactivate);

  bool is_active() const { return active_.load(); }
  // The entries of the stored callback; empty without one.
  std::vector<heart_beat_source_entry> endpoints() const;

 private:
  mutable std::mutex mutex_;
  endpoints_callback callback_;
  std::atomic<bool> active_{false};
};

class heart_beat_listener : public norv::util::singleton<heart_beat_listener> {
 public:
  heart_beat_listener();
  heart_beat_listener_impl& impl() { return *impl_; }

 private:
  std::unique_ptr<heart_beat_listener_impl> impl_;
};

void set_heart_beat_endpoints_callback(endpoints_callback callback);
void clear_heart_beat_endpoints_callback(bool deactivate);

// The product's background components, their executables, partners and names.
enum class component : std::int32_t { agent = 0, updater = 1, app_broker = 2 };
// The full path of each component's executable in the product folder (made on first use, since
// the product folder depends on the system root in force).
const std::unordered_map<component, std::string>& component_executables();
extern const std::unordered_map<component, component> component_partners;
extern const std::string component_name_prefix;
extern const std::wstring hidden_window_class_name;

}  // namespace norv::diagnostic
