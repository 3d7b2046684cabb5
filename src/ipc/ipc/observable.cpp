/*
 * Adds, removes and calls named observers held by weak pointers. Notifications go through
 * ForEachObserver, which copies the map under the mutex, then locks each weak pointer in turn and
 * runs the visitor with the mutex released. A visitor's exception ends in ReportObserverError, and
 * reporting_error mutes further reports raised while one is running.
 */
#include "ipc/ipc/observable.h"

#include <exception>

namespace norv::ipc {
namespace {

// Set while an observer's error is being reported on this thread, so that an observer that
// also throws from the report's OnLog cannot start an endless chain of reports.
thread_local bool reporting_error = false;

}  // namespace

bool Observable::AddObserver(const std::string& name, const std::shared_ptr<Observer>& observer) {
  if (name.empty()) return false;
  std::lock_guard lock(mutex_);
  if (const auto found = observers_.find(name); found != observers_.end()) {
    if (!found->second.expired()) return false;
    observers_.erase(found);
  }
  observers_.emplace(name, observer);
  return true;
}

bool Observable::RemoveObserver(const std::string& name) {
  if (name.empty()) return false;
  std::lock_guard lock(mutex_);
  return observers_.erase(name) > 0;
}

void Observable::ForEachObserver(const Visitor& visit) {
  if (!visit) return;
  std::map<std::string, std::weak_ptr<Observer>> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = observers_;
  }
  // The snapshot holds weak pointers, so an observer destroyed during the walk is skipped, while
  // one removed but still alive may be called once more.
  for (const auto& [name, weak] : snapshot) {
    const auto observer = weak.lock();
    if (!observer) continue;
    try {
      visit(name, observer);
    } catch (const std::exception& error) {
      // An error raised inside a running report is dropped, but the walk still goes on to the next
      // observer.
      if (reporting_error) continue;
      reporting_error = true;
      ReportObserverError(name, error.what());
      reporting_error = false;
    } catch (...) {
      if (reporting_error) continue;
      reporting_error = true;
      ReportObserverError(name, "unknown exception");
      reporting_error = false;
    }
  }
}

void Observable::NotifyLog(std::string_view id, local_connection::Log::Level level, const std::string& text) {
  ForEachObserver([&](const std::string&, const std::shared_ptr<Observer>& observer) {
    observer->OnLog(id, level, text);
  });
}

}  // namespace norv::ipc
