#pragma once
// norv::util::singleton<T>: the base of a process singleton.
//
// There is one process-wide instance pointer per type, empty until the type's owner creates the
// instance. `create` makes it (a second creation throws std::runtime_error "Singleton instance
// already created."), `instance` returns it or null without taking a lock, and `destroy` empties
// the pointer first and then deletes the object, so readers never see a half-destroyed instance
// through it. An instance still alive at process exit is destroyed with the static objects.
//
// Threads: `instance` may be called from any thread. `create` and `destroy` are called by the
// owner while no other thread can race them (the owner's start-up and shut-down), as for every
// process singleton of the system.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <utility>

namespace norv::util {

template <typename T>
class singleton {
 public:
  singleton(const singleton&) = delete;
  singleton& operator=(const singleton&) = delete;
  virtual ~singleton() = default;

  // Hooks for owners that start and stop their singleton; they do nothing unless overridden.
  virtual void perform_startup() {}
  virtual void perform_shutdown() {}

  template <typename... Args>
  static T& create(Args&&... args) {
    if (instance_.load(std::memory_order_acquire) != nullptr)
      throw std::runtime_error("Singleton instance already created.");
    holder() = std::make_unique<T>(std::forward<Args>(args)...);
    instance_.store(holder().get(), std::memory_order_release);
    return *holder();
  }

  static T* instance() noexcept { return instance_.load(std::memory_order_acquire); }

  static void destroy() noexcept {
    instance_.store(nullptr, std::memory_order_release);
    holder().reset();
  }

 protected:
  singleton() = default;

 private:
  static std::unique_ptr<T>& holder() {
    static std::unique_ptr<T> owned;
    return owned;
  }
  static inline std::atomic<T*> instance_{nullptr};
};

}  // namespace norv::util
