#include "router/callback_queue.h"

#include <memory>
#include <mutex>

#include "foundation/concurrent/dp_queue.h"

namespace norv::router::callback_queue {

namespace {

constexpr int callback_threads = 4;

std::mutex queue_lock;
std::shared_ptr<norv::concurrent::DpQueue> queue;
int users = 0;  // routers that made or share the queue

}  // namespace

void create() {
  std::lock_guard guard(queue_lock);
  ++users;
  if (!queue)
    queue = std::make_shared<norv::concurrent::DpQueue>("router callback", callback_threads, waiting_limit);
}

void release() {
  std::shared_ptr<norv::concurrent::DpQueue> dropped;
  {
    std::lock_guard guard(queue_lock);
    if (users > 0 && --users == 0) dropped.swap(queue);
  }
  // Destroyed outside the lock: draining runs callbacks, which may complete further requests.
}

bool post(std::function<void(bool cancelled)> job) {
  {
    // Queued under the lock, so that a poster never holds a reference of its own to the queue:
    // were that the last one (the queue released meanwhile), the poster would tear the queue down,
    // and a poster that is one of the queue's own threads would wait for itself.
    std::lock_guard guard(queue_lock);
    if (!queue) return false;
    if (queue->async(job)) return true;
  }
  // Refused (its limit of waiting callbacks): run here rather than drop a sender's answer.
  job(false);
  return true;
}

}  // namespace norv::router::callback_queue
