/*
 * Wraps a system mutex handle that is created once in the constructor and closed in the
 * destructor. Between them, lock and unlock first assert that the handle exists, then wait on it
 * or release it. The wait length is state carried from one lock call to the next, so repeated
 * time-outs on one object cost less and less.
 */
#include "platform/kernel_objects/named_mutex.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "logging/xlog/xlog.h"
#include "win/last_error.h"
#include "win/synch.h"
#include "win/waits.h"

namespace norv::util {
namespace {

constexpr const char* kTag = "Untagged";
constexpr const char* kSourceFile = "util/src/named_mutex";

// The assertion the operations on a handle make; true when the handle is there.
#define NORV_CHECK_HANDLE() (!xlog::xAssert(m_hMutex != nullptr, "m_hMutex != NULL", kSourceFile, __LINE__))

}  // namespace

// The next wait is initialised from the timeout member, so the timeout must stay declared before
// it in the class.
NamedMutex::NamedMutex(std::string name, std::uint32_t timeout_seconds, bool lock_now)
    : m_bLockOnCreate(lock_now), m_dwTimeoutMs(timeout_seconds * 1000u), m_dwNextWaitMs(m_dwTimeoutMs) {
  if (name.empty()) return;
  init(std::move(name));
  if (m_bLockOnCreate) lock();
}

std::string NamedMutex::sanitized_name(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return "norv.hpp:" + name;
}

void NamedMutex::init(std::string name) {
  constexpr const char* function = "norv::util::NamedMutex::init";
  if (xlog::isLoggingEnabled()) xlog::xlog_printf(kTag, 3, function, "Mutex name: %s", name.c_str());
  const std::string final_name = sanitized_name(std::move(name));
  if (xlog::isLoggingEnabled())
    xlog::xlog_printf(kTag, 3, function, "Sanitized mutex name: %s", final_name.c_str());
  // FALSE means that creating the mutex does not take it. If the name already exists, the call
  // opens that mutex, and in both cases ownership comes only through lock.
  m_hMutex = win::CreateMutexA(nullptr, win::FALSE, final_name.c_str());
  if (m_hMutex == nullptr)
    xlog::xlog_printf(kTag, 0, function, "Failed to create mutex %s: %u", final_name.c_str(), win::GetLastError());
}

NamedMutex::LockResult NamedMutex::lock() {
  if (!NORV_CHECK_HANDLE()) return LockResult::failed;
  // The test for an unlimited wait uses the configured timeout, not the next wait. Halving takes
  // 1000 down through 1 to 0, and that 0 must remain an immediate probe instead of becoming an
  // endless wait.
  const win::DWORD result = win::WaitForSingleObject(m_hMutex, m_dwTimeoutMs == 0 ? win::INFINITE : m_dwNextWaitMs);
  if (result == win::WAIT_TIMEOUT) {
    // The shift drops the remainder, so 125 ms is followed by 62.
    m_dwNextWaitMs >>= 1;
    return LockResult::timed_out;
  }
  m_dwNextWaitMs = m_dwTimeoutMs;
  // An abandoned wait also grants ownership, so reporting it as failed would leave the caller
  // holding a mutex it never unlocks.
  return result == win::WAIT_OBJECT_0 || result == win::WAIT_ABANDONED ? LockResult::held : LockResult::failed;
}

bool NamedMutex::unlock() {
  if (!NORV_CHECK_HANDLE()) return false;
  return win::ReleaseMutex(m_hMutex) != win::FALSE;
}

NamedMutex::~NamedMutex() {
  // The flag is tested first, so an object without lock_now and without a handle is destroyed with
  // no assertion logged. The release counts only on the thread that took the mutex, so such an
  // object should be destroyed there.
  if (m_bLockOnCreate && NORV_CHECK_HANDLE()) win::ReleaseMutex(m_hMutex);  // fails harmlessly when not held
  if (m_hMutex == nullptr) return;
  // The handle is turned into a number before it is closed, narrowed to 32 bits to fit the %08x in
  // the message.
  const auto value = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(m_hMutex));
  win::CloseHandle(m_hMutex);
  if (xlog::isLoggingEnabled())
    xlog::xlog_printf(kTag, 2, "norv::util::NamedMutex::~NamedMutex", "closed handle 0x%08x (hMutex)", value);
}

}  // namespace norv::util
