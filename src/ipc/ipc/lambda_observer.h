#pragma once
// Observers made of functions: LambdaObserver calls one function per event; ObserverWrapper lets
// an object that is not owned by a shared pointer receive events. The wrapper holds the only
// strong reference to its LambdaObserver, so destroying the wrapper ends its subscriptions (the
// observables hold it weakly). Destroying it does not wait for a call already running: destroy
// it only when no event can be in progress.

#include <functional>
#include <memory>
#include <string>

#include "ipc/ipc/observable.h"
#include "ipc/ipc/observer.h"

namespace norv::ipc {

class LambdaObserver : public Observer {
 public:
  using OpenFunction = std::function<void(std::string_view)>;
  using DataFunction = std::function<void(std::string_view, const std::vector<std::uint8_t>&)>;
  using SentFunction = std::function<void(std::string_view)>;
  using CloseFunction = std::function<void(std::string_view)>;
  using LogFunction = std::function<void(std::string_view, local_connection::Log::Level, const std::string&)>;

  // An empty function makes its event throw std::bad_function_call.
  LambdaObserver(OpenFunction onOpen, DataFunction onData, SentFunction onSent, CloseFunction onClose,
                 LogFunction onLog)
      : on_open_(std::move(onOpen)),
        on_data_(std::move(onData)),
        on_sent_(std::move(onSent)),
        on_close_(std::move(onClose)),
        on_log_(std::move(onLog)) {}

  void OnOpen(std::string_view id) override { on_open_(id); }
  void OnData(std::string_view id, const std::vector<std::uint8_t>& bytes) override { on_data_(id, bytes); }
  void OnSent(std::string_view id) override { on_sent_(id); }
  void OnClose(std::string_view id) override { on_close_(id); }
  void OnLog(std::string_view id, local_connection::Log::Level level, const std::string& text) override {
    on_log_(id, level, text);
  }

 private:
  OpenFunction on_open_;
  DataFunction on_data_;
  SentFunction on_sent_;
  CloseFunction on_close_;
  LogFunction on_log_;
};

// Derive from it and implement the five events; Subscribe joins an observable.
class ObserverWrapper : public Observer {
 public:
  ObserverWrapper()
      : observer_(std::make_shared<LambdaObserver>(
            [this](std::string_view id) { OnOpen(id); },
            [this](std::string_view id, const std::vector<std::uint8_t>& bytes) { OnData(id, bytes); },
            [this](std::string_view id) { OnSent(id); }, [this](std::string_view id) { OnClose(id); },
            [this](std::string_view id, local_connection::Log::Level level, const std::string& text) {
              OnLog(id, level, text);
            })) {}
  ObserverWrapper(const ObserverWrapper&) = delete;
  ObserverWrapper& operator=(const ObserverWrapper&) = delete;

  bool Subscribe(const std::string& name, Observable& observable) {
    return observable.AddObserver(name, observer_);
  }

 private:
  std::shared_ptr<LambdaObserver> observer_;
};

}  // namespace norv::ipc
