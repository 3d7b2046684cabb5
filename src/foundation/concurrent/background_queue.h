#pragma once
// The process-wide "background" dispatch queue: 8 threads named background-0 to background-7 and
// a limit of 100000 waiting jobs. It exists between dpStartup (first thing of the program's
// entry) and dpShutdown (its last), and dpAsync reaches it from anywhere.
//
// Threads: all functions may be called from any thread, also from queued functions. dpShutdown
// takes the queue out of reach first and runs its remaining work without holding any lock, so a
// function that calls dpAsync meanwhile is refused (logged, false) rather than blocked. Failures
// are written to the standard error stream; nothing is thrown for a missing queue.

#include <memory>

#include "foundation/concurrent/dp_queue.h"

namespace norv::concurrent {

// Creates the background queue; a no-op when it exists.
void dpStartup();
// Takes the background queue out of reach; with `wait`, first runs every delayed and queued
// function and waits for them. The queue goes when its last holder lets it go; whatever it still
// holds then runs with cancelled = true. Without a queue it only logs.
void dpShutdown(bool wait);
// Queues `function` on the background queue (or on `queue`); false when there is none or the
// queue refuses it.
bool dpAsync(JobFunction function);
bool dpAsync(const std::shared_ptr<DpQueue>& queue, JobFunction function);
// The background queue, empty when there is none.
std::shared_ptr<DpQueue> dpBackgroundQueue();

}  // namespace norv::concurrent
