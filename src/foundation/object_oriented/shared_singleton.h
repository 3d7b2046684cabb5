#pragma once
// SharedSingleton<T>: one process-wide instance of T held by a shared pointer.
//
// CreateInstance makes the instance (throwing std::runtime_error "Singleton instance already
// created." when one exists) and runs its start hook; DestroyInstance runs the stop hook, drops
// the process-wide reference and waits, at most 1 second and checking every 50 milliseconds,
// until the last other holder has let the instance go. Other code reaches the instance through
// GetInstance (a weak reference it promotes for the duration of a call). All three may be called
// from any thread; the hooks run on the caller's thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace utils::object_oriented {

template <typename T>
class SharedSingleton {
 public:
  virtual ~SharedSingleton() = default;

  template <typename... Args>
  static std::shared_ptr<T> CreateInstance(Args&&... args) {
    std::lock_guard lock(Mutex());
    if (Instance()) throw std::runtime_error("Singleton instance already created.");
    auto instance = std::make_shared<T>(std::forward<Args>(args)...);
    Instance() = instance;
    SharedSingleton& base = *instance;
    if (!base.started_) {
      base.OnStart();
      base.started_ = true;
    }
    return instance;
  }

  static void DestroyInstance() {
    std::weak_ptr<T> released;
    {
      std::shared_ptr<T> instance;
      {
        std::lock_guard lock(Mutex());
        if (!Instance()) return;
        instance = std::move(Instance());
        Instance().reset();
      }
      SharedSingleton& base = *instance;
      if (base.started_) {
        base.OnStop();
        base.started_ = false;
      }
      released = instance;
    }  // our own reference goes here; the instance ends now unless another holder keeps it
    constexpr auto kLimit = std::chrono::seconds(1);
    constexpr auto kStep = std::chrono::milliseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!released.expired() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kStep);
  }

  static std::weak_ptr<T> GetInstance() {
    std::lock_guard lock(Mutex());
    return Instance();
  }

 protected:
  SharedSingleton() = default;
  virtual void OnStart() {}
  virtual void OnStop() {}

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::shared_ptr<T>& Instance() {
    static std::shared_ptr<T> instance;
    return instance;
  }

  bool started_ = false;
};

}  // namespace utils::object_oriented
