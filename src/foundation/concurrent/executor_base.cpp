/*
 * Stores an executor's name and advances its generation in one locked step.
 */
#include "foundation/concurrent/executor_base.h"

namespace norv::concurrent::impl {

void ExecutorBase::setName(const std::string& name) {
  std::lock_guard lock(mutex_);
  name_ = name;
  ++name_generation_;
}

}  // namespace norv::concurrent::impl
