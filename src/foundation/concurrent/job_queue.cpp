/*
 * Forwards calls to the implementation object it owns, adding only an explicit teardown on
 * destruction.
 */
#include "foundation/concurrent/job_queue.h"

namespace norv::concurrent {

JobQueue::JobQueue(int startupState, int executorBackend)
    : impl_(std::make_unique<impl::JobQueueImpl>(startupState, executorBackend)) {}

JobQueue::~JobQueue() {
  // Jobs cancelled here can still call the queue through impl_; reset() clears that pointer before
  // the destructor it triggers deactivates once more.
  impl_->deactivate();
  impl_.reset();
}

void JobQueue::enqueue(std::unique_ptr<Job> job) { impl_->enqueue(std::move(job)); }
void JobQueue::setLimit(int type, std::uint64_t value) { impl_->setLimit(type, value); }
void JobQueue::setName(const std::string& name) { impl_->setName(name); }
void JobQueue::start() { impl_->start(); }
void JobQueue::stop() { impl_->stop(); }
void JobQueue::deactivate() { impl_->deactivate(); }
bool JobQueue::endWouldWaitForCallingThread() const { return impl_->endWouldWaitForCallingThread(); }
void JobQueue::setCrashHandler(CrashHandler handler) { impl_->setCrashHandler(std::move(handler)); }

}  // namespace norv::concurrent
