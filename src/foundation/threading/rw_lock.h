#pragma once
// Reader/writer locks that a class inherits to guard its own state, and the scoped guards that
// take them. Two families with the same behaviour: utils::threading (RWLock, ReaderLockGuard,
// WriterLockGuard) and norv::util (rw_lock / rw_lockable, reader_lock_guard, writer_lock_guard).
//
// The lock is a slim std::shared_mutex: not re-entrant (a thread holding it, shared or exclusive,
// must not take it again), no upgrade from shared to exclusive, no fairness promised. Heirs see
// nothing of the lock but its type: only the guards reach the mutex. Guards are created on the
// stack around the block they protect and release in their destructors, also during unwinding.

#include <shared_mutex>

#include "foundation/threading/non_copyable.h"

namespace utils::threading {

class RWLockGuard;

class RWLock : private object_oriented::NonCopyable {
 public:
  RWLock() = default;
  virtual ~RWLock() = default;

 private:
  friend class ReaderLockGuard;
  friend class WriterLockGuard;
  mutable std::shared_mutex mutex_;
};

class RWLockGuard : private object_oriented::NonCopyable {
 public:
  virtual ~RWLockGuard() = default;

 protected:
  explicit RWLockGuard(const RWLock& lock) : lock_(lock) {}
  const RWLock& lock_;
};

class ReaderLockGuard : public RWLockGuard {
 public:
  explicit ReaderLockGuard(const RWLock& lock) : RWLockGuard(lock) { lock_.mutex_.lock_shared(); }
  ~ReaderLockGuard() override { lock_.mutex_.unlock_shared(); }
};

class WriterLockGuard : public RWLockGuard {
 public:
  explicit WriterLockGuard(const RWLock& lock) : RWLockGuard(lock) { lock_.mutex_.lock(); }
  ~WriterLockGuard() override { lock_.mutex_.unlock(); }
};

}  // namespace utils::threading

namespace norv::util {

class rw_lock : private non_copyable {
 public:
  rw_lock() = default;
  virtual ~rw_lock() = default;

 private:
  friend class reader_lock_guard;
  friend class writer_lock_guard;
  mutable std::shared_mutex mutex_;
};

// The mixin through which a class owns its lock.
class rw_lockable : public rw_lock {};

class reader_lock_guard : private non_copyable {
 public:
  explicit reader_lock_guard(const rw_lock& lock) : lock_(lock) { lock_.mutex_.lock_shared(); }
  virtual ~reader_lock_guard() { lock_.mutex_.unlock_shared(); }

 private:
  const rw_lock& lock_;
};

class writer_lock_guard : private non_copyable {
 public:
  explicit writer_lock_guard(const rw_lock& lock) : lock_(lock) { lock_.mutex_.lock(); }
  virtual ~writer_lock_guard() { lock_.mutex_.unlock(); }

 private:
  const rw_lock& lock_;
};

}  // namespace norv::util
