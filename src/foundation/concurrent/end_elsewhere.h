#pragma once
// Ends that cannot run where they are started. A destructor that waits for its own workers must
// not run on one of them: when the last reference to such an object goes on one of its own
// threads, the object's end is handed to endElsewhere and runs on a thread of its own.
//
// Such a thread is never left to run on its own: every end handed over is joined, at the latest
// when the process exits, so no end outlives the statics of the program (the loggers, say). An
// exit on the program's main thread joins them before any static is destroyed; an exit on another
// thread, before the statics that existed when the first end was handed over are destroyed. The
// process keeps one exit handler for this, however many ends it hands over.
// waitForEndsElsewhere lets an owner wait for them sooner.
//
// Threads: both functions may be called from any thread, ends included; waitForEndsElsewhere
// called from an end does not wait for that end itself.

#include <functional>

namespace norv::concurrent {

// Runs `end` on a new thread. When no thread can be started, `end` is kept for good and never
// run (an error line says so): an object left running beats a thread that waits for itself.
void endElsewhere(std::function<void()> end);

// Waits until every end handed over so far has run to its end, and joins their threads.
void waitForEndsElsewhere();

}  // namespace norv::concurrent
