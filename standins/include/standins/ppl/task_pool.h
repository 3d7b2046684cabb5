#pragma once
// The thread pool behind standins::ppl tasks.
//
// The pool grows on demand: a submitted function is handed to an idle worker when one waits,
// otherwise a new worker thread is started, so a task never waits for another task to end before
// it runs (callers block on tasks while holding threads of their own fixed pools). The pool holds
// at most `max_threads` workers; only beyond that do functions queue. A worker that finds no work
// for `idle_timeout` ends. Workers are named "ppl-<n>".
//
// One process-wide pool serves create_task; tests may build their own. Any thread may submit.
// Destroying a pool runs the functions already submitted, then waits for its workers to end.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace standins::ppl {

class task_pool {
 public:
  static constexpr std::size_t default_max_threads = 64;
  static constexpr std::chrono::milliseconds default_idle_timeout{10000};

  explicit task_pool(std::size_t max_threads = default_max_threads,
                     std::chrono::milliseconds idle_timeout = default_idle_timeout);
  ~task_pool();
  task_pool(const task_pool&) = delete;
  task_pool& operator=(const task_pool&) = delete;

  // Runs `work` on a worker thread. `work` must not throw (tasks catch for it).
  void submit(std::function<void()> work);

  // The number of live workers, for diagnostics and tests.
  std::size_t thread_count() const;

  // The pool that create_task uses.
  static task_pool& process_pool();

  struct state;  // opaque; shared with the workers

 private:
  std::shared_ptr<state> state_;
};

}  // namespace standins::ppl
