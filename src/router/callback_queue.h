#pragma once
// The process-wide dispatch queue "router callback" (4 threads, at most 100000 waiting jobs) on
// which completion callbacks run. The router implementation makes it when it is constructed and
// drops it when it is destroyed; completions outside that time run no callback. Routers whose
// lives overlap (a new one made while the old one is still being destroyed) share it.
//
// Any thread may post; making and dropping the queue are atomic with respect to posting. A
// poster never ends up with the last reference to the queue.

#include <cstdint>
#include <functional>

namespace norv::router::callback_queue {

// How many callbacks may wait for a thread of the queue.
inline constexpr std::uint64_t waiting_limit = 100000;

// Makes the queue unless it exists, and counts one more user.
void create();
// Counts one user less; the last drops the queue, whose queued callbacks still run.
void release();
// Queues `job`; when the queue refuses it (its waiting room is full), runs it on the calling
// thread instead, so that no callback is lost. False only when there is no queue: then the job
// does not run.
bool post(std::function<void(bool cancelled)> job);

}  // namespace norv::router::callback_queue
