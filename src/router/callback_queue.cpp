#include "router/callback_queue.h"

#include <memory>
#include <mutex>

#include "foundation/concurrent/dp_queue.h"

namespace norv::router::callback_queue {

namespace {

constexpr int callback_threads = 4;
constexpr std::uint64_t callback_queue_limit = 100000;

std::mutex queue_lock;
std::shared_ptr<norv::concurrent::DpQueue> queue;
int users = 0;  // routers that made or share the queue

std::shared_ptr<norv::concurrent::DpQueue> current() {
  std::lock_guard guard(queue_lock);
  return queue;
}

}  // namespace

void create() {
  std::lock_guard guard(queue_lock);
  ++users;
  if (!queue)
    queue = std::make_shared<norv::concurrent::DpQueue>("router callback", callback_threads,
                                                        callback_queue_limit);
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
  auto target = current();
  return target && target->async(std::move(job));
}

}  // namespace norv::router::callback_queue
