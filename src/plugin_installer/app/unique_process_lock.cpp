#include "plugin_installer/app/unique_process_lock.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "logging/log.h"
#include "win/handles.h"
#include "win/last_error.h"
#include "win/processes.h"
#include "win/synch.h"
#include "win/waits.h"

namespace norv::plugin_installer {
namespace {

// Closes a held handle when the lock was opened but not acquired; an owned handle is taken out
// of it and stays open for the life of the process.
class held_handle {
 public:
  held_handle() = default;
  ~held_handle() {
    if (handle_ != nullptr) win::CloseHandle(handle_);
  }
  held_handle(const held_handle&) = delete;
  held_handle& operator=(const held_handle&) = delete;

  win::HANDLE get() const { return handle_; }
  void reset(win::HANDLE handle) {
    if (handle_ != nullptr) win::CloseHandle(handle_);
    handle_ = handle;
  }
  win::HANDLE release() {
    const win::HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  win::HANDLE handle_ = nullptr;
};

// Sleeps `seconds` on the steady clock; a deadline past the clock's range is capped at its end.
void sleep_seconds(int seconds) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto wanted = std::chrono::seconds(seconds < 0 ? 0 : seconds);
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now);
  std::this_thread::sleep_until(wanted >= room ? clock::time_point::max() : now + wanted);
}

// The wait of one attempt in milliseconds, kept below INFINITE so that it always ends.
win::DWORD wait_milliseconds(int seconds) {
  const std::int64_t ms = static_cast<std::int64_t>(seconds < 0 ? 0 : seconds) * 1000;
  const std::int64_t most = static_cast<std::int64_t>(win::INFINITE) - 1;
  return static_cast<win::DWORD>(ms > most ? most : ms);
}

}  // namespace

std::wstring unique_process_lock_name() {
  return std::wstring(L"Local\\") + L"priv-non-admin" + L"_norvcorvidaplus_plugin_installer";
}

bool acquire_unique_process_lock(const std::wstring& name, int timeout_seconds, int attempts) {
  NORV_LOG_INFO("Trying to acquire unique process lock (iterations: %d, timeout seconds: %d)\n", attempts,
                timeout_seconds);
  held_handle mutex;
  win::DWORD status = 0;
  bool owned = false;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (mutex.get() == nullptr) {
      if (const win::HANDLE opened = win::CreateMutexExW(nullptr, name.c_str(), 0, win::SYNCHRONIZE))
        mutex.reset(opened);
      status = win::GetLastError();
      if (mutex.get() == nullptr) {
        sleep_seconds(timeout_seconds);
        continue;
      }
    }
    const win::DWORD waited =
        win::WaitForSingleObjectEx(mutex.get(), wait_milliseconds(timeout_seconds), win::FALSE);
    if (waited == win::WAIT_OBJECT_0 || waited == win::WAIT_ABANDONED) {
      // Owned for the rest of the process: the handle is never closed.
      mutex.release();
      status = 0;
      owned = true;
      break;
    }
    status = waited == win::WAIT_FAILED ? win::GetLastError() : win::ERROR_TIMEOUT;
  }
  // No attempt at all (a count below 1) owns nothing and must not read as success.
  if (!owned && status == 0) status = win::ERROR_TIMEOUT;
  NORV_LOG_INFO("Unique process lock acquisition status: 0x%08lX\n", static_cast<unsigned long>(status));
  return owned;
}

}  // namespace norv::plugin_installer
