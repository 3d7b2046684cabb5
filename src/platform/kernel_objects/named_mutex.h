#pragma once
// norv::util::NamedMutex: lets processes and threads that agree on a name take turns at a shared
// resource (a file several of the product's processes write).
//
// The mutex is named "norv.hpp:" followed by the caller's name with every backslash turned into
// a forward slash, so it always lives in the caller's session namespace ("Global\x" is plain
// text there). The object owns its handle; the mutex belongs to whichever thread holds it, and
// only that thread may unlock it, once per lock.
//
// `lock` waits without limit when the timeout is 0; otherwise for the next wait length, which
// halves after every time-out (down to a zero-length probe) and returns to the full timeout after
// any other outcome. It answers whether the mutex is now held: a caller touches the shared
// resource only after `held`. A failed create is logged; the object then has no handle, and
// lock, unlock and the destructor's release report xlog's assertion and fail at once.
//
// One thread at a time per object; it logs through xlog.

#include <cstdint>
#include <string>

#include "win/handles.h"

namespace norv::util {

class NamedMutex {
 public:
  enum class LockResult {
    held,       // acquired, or taken over from a holder that ended without releasing it
    timed_out,  // the wait ended first
    failed,     // no handle, or the wait itself failed
  };

  // `timeout_seconds` × 1000 in 32 bits is the configured wait (0: no limit). With `lock_now`
  // the constructor waits for the mutex and the destructor releases it. An empty name makes no
  // mutex and does not wait.
  NamedMutex(std::string name, std::uint32_t timeout_seconds, bool lock_now);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  LockResult lock();
  // The result of releasing the mutex (false from a thread that does not hold it).
  bool unlock();

  // The name given to the system for `name`.
  static std::string sanitized_name(std::string name);

  // The length of the next wait, for tests of the halving.
  std::uint32_t next_wait_ms() const { return m_dwNextWaitMs; }

 private:
  void init(std::string name);

  bool m_bLockOnCreate;
  std::uint32_t m_dwTimeoutMs;
  std::uint32_t m_dwNextWaitMs;
  win::HANDLE m_hMutex = nullptr;
};

}  // namespace norv::util
