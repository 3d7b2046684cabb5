/*
 * Holds the shared queue in a pointer that start-up fills and shutdown empties, both under one
 * mutex. Posting copies the pointer under that mutex and enqueues after releasing it. A copy taken
 * just before shutdown therefore still refers to a live queue object.
 */
#include "foundation/concurrent/background_queue.h"

#include <mutex>

#include "foundation/concurrent/logger.h"

namespace norv::concurrent {
namespace {

constexpr std::uint32_t kBackgroundThreads = 8;
constexpr std::uint64_t kBackgroundLimit = 100000;

std::mutex background_mutex;
std::shared_ptr<DpQueue> background_queue;  // guarded by background_mutex

}  // namespace

void dpStartup() {
  std::lock_guard lock(background_mutex);
  if (!background_queue)
    background_queue = std::make_shared<DpQueue>("background", kBackgroundThreads, kBackgroundLimit);
}

void dpShutdown(bool wait) {
  std::shared_ptr<DpQueue> queue;
  {
    // The lock covers only the swap. Were it held during flushAll, a queued function calling
    // dpAsync would block on it while flushAll waited for that function.
    std::lock_guard lock(background_mutex);
    queue.swap(background_queue);
  }
  if (!queue) {
    impl::logMessage(impl::moduleSink(), impl::kLogError, "dpShutdown : No background queue to reset.");
    return;
  }
  if (wait) queue->flushAll();
  queue.reset();
}

bool dpAsync(JobFunction function) { return dpAsync(dpBackgroundQueue(), std::move(function)); }

bool dpAsync(const std::shared_ptr<DpQueue>& queue, JobFunction function) {
  if (!queue) {
    impl::logMessage(impl::moduleSink(), impl::kLogError,
                     "dpAsync: enqueue job failed due to missing queue.");
    return false;
  }
  return queue->async(std::move(function));
}

std::shared_ptr<DpQueue> dpBackgroundQueue() {
  std::lock_guard lock(background_mutex);
  return background_queue;
}

}  // namespace norv::concurrent
