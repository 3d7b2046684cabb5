#pragma once
// Asynchronous tasks in the manner of the Concurrency Runtime: create_task(fn) runs fn on the
// growable task pool (task_pool.h) and returns a task<T> that can be waited on and whose get()
// gives fn's result or rethrows what fn threw.
//
// A task object is a cheap handle; copies share the same result. Any thread may wait on a task,
// also several threads at once.

#include <chrono>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "standins/ppl/task_pool.h"

namespace standins::ppl {

template <typename T>
class task {
 public:
  task() = default;
  explicit task(std::shared_future<T> result) : result_(std::move(result)) {}

  // Blocks until the function has returned or thrown.
  void wait() const { result_.wait(); }

  // Waits at most `timeout`; true when the task has finished.
  bool wait_for(std::chrono::milliseconds timeout) const {
    return result_.wait_for(timeout) == std::future_status::ready;
  }

  bool is_done() const { return wait_for(std::chrono::milliseconds(0)); }

  // Waits, then returns the function's result or rethrows its exception.
  decltype(auto) get() const { return result_.get(); }

 private:
  std::shared_future<T> result_;
};

// Starts `fn` on `pool` and returns its task.
template <typename Fn>
auto create_task_on(task_pool& pool, Fn&& fn) -> task<std::invoke_result_t<std::decay_t<Fn>>> {
  using result_type = std::invoke_result_t<std::decay_t<Fn>>;
  auto work = std::make_shared<std::packaged_task<result_type()>>(std::forward<Fn>(fn));
  task<result_type> handle(work->get_future().share());
  // packaged_task stores what fn throws in the shared state, so the pool's function never throws.
  pool.submit([work] { (*work)(); });
  return handle;
}

// Starts `fn` on the process-wide task pool.
template <typename Fn>
auto create_task(Fn&& fn) {
  return create_task_on(task_pool::process_pool(), std::forward<Fn>(fn));
}

}  // namespace standins::ppl
