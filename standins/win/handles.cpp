#include "win/handles.h"

#include <mutex>
#include <unordered_map>

namespace standins::handles {
namespace {

struct table {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<object>> objects;
  std::uintptr_t next = 4;  // multiples of 4, as kernel handles are; never reused
};

table& the_table() {
  static table* instance = new table;  // never destroyed: handles may be closed during exit
  return *instance;
}

}  // namespace

win::HANDLE insert(std::shared_ptr<object> value) {
  auto& t = the_table();
  std::lock_guard lock(t.mutex);
  const std::uintptr_t key = t.next;
  t.next += 4;
  t.objects.emplace(key, std::move(value));
  return reinterpret_cast<win::HANDLE>(key);
}

std::shared_ptr<object> find_shared(win::HANDLE handle) noexcept {
  auto& t = the_table();
  std::lock_guard lock(t.mutex);
  const auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

object* find(win::HANDLE handle) noexcept { return find_shared(handle).get(); }

}  // namespace standins::handles

namespace win {

HANDLE GetCurrentProcess() noexcept { return INVALID_HANDLE_VALUE; }

BOOL CloseHandle(HANDLE handle) noexcept {
  std::shared_ptr<standins::handles::object> released;
  {
    auto& t = standins::handles::the_table();
    std::lock_guard lock(t.mutex);
    const auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    released = std::move(it->second);
    t.objects.erase(it);
  }
  return TRUE;  // the object is destroyed outside the lock, once no lookup holds it
}

}  // namespace win
