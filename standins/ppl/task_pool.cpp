#include "standins/ppl/task_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace standins::ppl {

// Shared by the pool object and its detached workers, so a worker that is still on its way out
// when the pool has been destroyed touches nothing that is gone.
struct task_pool::state {
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable workers_gone;
  std::deque<std::function<void()>> queued;
  std::size_t idle = 0;
  std::size_t live = 0;
  std::size_t next_number = 0;
  bool stopping = false;
};

namespace {

void run_worker(const std::shared_ptr<task_pool::state>& pool_state, std::size_t number);

// Starts one worker; the caller holds the state's mutex.
void start_worker_locked(const std::shared_ptr<task_pool::state>& pool_state) {
  const std::size_t number = pool_state->next_number++;
  ++pool_state->live;
  std::thread([pool_state, number] { run_worker(pool_state, number); }).detach();
}

void run_worker(const std::shared_ptr<task_pool::state>& pool_state, std::size_t number) {
  const std::string name = "ppl-" + std::to_string(number);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());

  task_pool::state& s = *pool_state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!s.queued.empty()) {
      std::function<void()> work = std::move(s.queued.front());
      s.queued.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // release what the function captured before taking the lock again
      lock.lock();
      continue;
    }
    if (s.stopping) break;
    ++s.idle;
    const bool woken =
        s.work_ready.wait_for(lock, s.idle_timeout, [&s] { return !s.queued.empty() || s.stopping; });
    --s.idle;
    if (!woken) break;  // idle for the whole timeout: this worker ends
  }
  --s.live;
  s.workers_gone.notify_all();
}

}  // namespace

task_pool::task_pool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<state>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
}

task_pool::~task_pool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work_ready.notify_all();
  state_->workers_gone.wait(lock, [this] { return state_->live == 0; });
}

void task_pool::submit(std::function<void()> work) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(work));
  // Every idle worker takes one function; start a thread for any function beyond them.
  if (state_->queued.size() <= state_->idle) {
    state_->work_ready.notify_one();
  } else if (state_->live < state_->max_threads) {
    start_worker_locked(state_);
  }
}

std::size_t task_pool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

task_pool& task_pool::process_pool() {
  static task_pool pool;
  return pool;
}

}  // namespace standins::ppl
