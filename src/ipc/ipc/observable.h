#pragma once
// A named list of weakly held observers. An observer that goes away simply stops being called;
// its entry stays until its name is reused. Notifications walk a snapshot of the list in name
// order (byte-wise), outside the list's mutex, so an observer may subscribe or unsubscribe from
// inside a callback. What an observer throws is caught, so the others are still called, and
// reported through ReportObserverError. Any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ipc/ipc/observer.h"

namespace norv::ipc {

class Observable {
 public:
  using Visitor = std::function<void(const std::string& name, const std::shared_ptr<Observer>& observer)>;

  virtual ~Observable() = default;

  // False for an empty name or a name held by a live observer; an entry whose observer has gone
  // is replaced.
  bool AddObserver(const std::string& name, const std::shared_ptr<Observer>& observer);
  // False for an empty name or a name without an entry.
  bool RemoveObserver(const std::string& name);

  // Calls `visit` for every live observer in name order, each held strongly for its call.
  void ForEachObserver(const Visitor& visit);

  // OnLog with exactly this id, level and text to every live observer.
  void NotifyLog(std::string_view id, local_connection::Log::Level level, const std::string& text);

 protected:
  // An observer named `name` threw `what` from a notification. Not called again for errors
  // raised while one is being reported on the same thread.
  virtual void ReportObserverError(const std::string& /*name*/, const char* /*what*/) {}

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<Observer>> observers_;
};

}  // namespace norv::ipc
