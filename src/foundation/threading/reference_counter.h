#pragma once
// Counters a thread can wait on until they drop to zero, so that an object that hands work to
// other threads can wait in its destructor until all of that work has finished.
//
// Two families with the same behaviour: utils::threading::ReferenceCounter (Increment before and
// Decrement after each task) and norv::util::reference_counter, whose acquire() hands out a
// shared holder that keeps the count raised while any copy of it lives (capture it in the task).
// Any thread may call any operation.

#include <cstdint>
#include <memory>

#include "foundation/threading/non_copyable.h"
#include "foundation/threading/zero_wait_counter.h"

namespace utils::threading {

class ReferenceCounter : private object_oriented::NonCopyable {
 public:
  ReferenceCounter() = default;
  virtual ~ReferenceCounter() = default;

  void Increment() { counter_.Increment(); }
  // Throws std::out_of_range "Attempt to decrement past zero." at 0; the count stays 0.
  void Decrement() { counter_.Decrement(); }
  void WaitForZero() { counter_.WaitForZero(); }
  // True when the count is 0 within `interval_ms`; 0 or less only tests the count.
  bool WaitForZeroFor(std::int64_t interval_ms) { return counter_.WaitForZeroFor(interval_ms); }

 private:
  detail::ZeroWaitCounter counter_;
};

}  // namespace utils::threading

namespace norv::util {

class reference_holder;

class reference_counter : private non_copyable {
 public:
  reference_counter() = default;
  virtual ~reference_counter() = default;

  void increment() { counter_.Increment(); }
  // Throws std::out_of_range "Attempt to decrement past zero." at 0; the count stays 0.
  void decrement() { counter_.Decrement(); }
  void wait_for_zero() { counter_.WaitForZero(); }

  // A holder that keeps the count raised by one until the last copy of the pointer is gone.
  // The counter must outlive every holder (its owner waits for zero before it goes).
  std::shared_ptr<reference_holder> acquire();

 private:
  utils::threading::detail::ZeroWaitCounter counter_;
};

class reference_holder : private non_copyable {
  struct passkey {};

 public:
  reference_holder(passkey, reference_counter& counter) : counter_(&counter) { counter_->increment(); }
  // Gives back the unit its own creation added, so it never finds the count at zero.
  virtual ~reference_holder() { counter_->decrement(); }

 private:
  friend class reference_counter;
  reference_counter* counter_;
};

inline std::shared_ptr<reference_holder> reference_counter::acquire() {
  return std::make_shared<reference_holder>(reference_holder::passkey{}, *this);
}

}  // namespace norv::util
