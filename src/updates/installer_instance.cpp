#include "updates/installer_instance.h"

#include <mutex>
#include <utility>

namespace norv::updates {
namespace {

// One shared object behind a lock; function-local so that it exists before any static user and
// is destroyed at process exit.
template <typename T>
struct process_wide {
  std::mutex mutex;
  std::shared_ptr<T> object;

  void set(std::shared_ptr<T> replacement) {
    std::shared_ptr<T> previous;
    {
      std::lock_guard lock(mutex);
      previous = std::exchange(object, std::move(replacement));
    }
    // `previous` goes here, outside the lock: its destructor may take long or read the instance.
  }
  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex);
    return object;
  }
};

process_wide<norv::installer::installer>& installer_slot() {
  static process_wide<norv::installer::installer> slot;
  return slot;
}

process_wide<updater_launch_listener>& listener_slot() {
  static process_wide<updater_launch_listener> slot;
  return slot;
}

}  // namespace

void set_installer_instance(std::shared_ptr<norv::installer::installer> instance) {
  installer_slot().set(std::move(instance));
}

std::shared_ptr<norv::installer::installer> installer_instance() { return installer_slot().get(); }

void set_updater_launch_listener(std::shared_ptr<updater_launch_listener> listener) {
  listener_slot().set(std::move(listener));
}

std::shared_ptr<updater_launch_listener> launch_listener_instance() { return listener_slot().get(); }

}  // namespace norv::updates
