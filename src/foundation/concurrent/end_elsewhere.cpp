#include "foundation/concurrent/end_elsewhere.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/concurrent/logger.h"

namespace norv::concurrent {
namespace {

// Whether the calling thread runs an end: such a thread does not wait for itself.
thread_local bool running_an_end = false;

// The threads of the ends handed over. It is never destroyed: exit handlers and the last ends
// may still use it while the statics of the program go away.
class EndThreads {
 public:
  static EndThreads& instance() {
    static auto* const threads = new EndThreads;
    return *threads;
  }

  // Starts `end` on a thread of its own; false when no thread could be started.
  bool start(std::function<void()> end) {
    std::unique_lock lock(mutex_);
    joinFinished(lock);
    ++running_;
    try {
      threads_.emplace_back([this, end = std::move(end)]() mutable { run(end); });
    } catch (const std::system_error& error) {
      --running_;
      lock.unlock();
      impl::logMessage(impl::moduleSink(), impl::kLogError,
                       "endElsewhere: no thread for an end, the object is kept (%s)", error.what());
      return false;
    }
    return true;
  }

  // Waits until no end runs, then joins the threads of the finished ones. An end that waits here
  // waits only for the ends that do not wait themselves (its own among those that do), so ends
  // waiting for each other never block; a caller outside the ends waits for every end, including
  // one still waiting here, since that one has not finished yet.
  void waitForAll() {
    std::unique_lock lock(mutex_);
    const bool caller_is_an_end = running_an_end;
    if (caller_is_an_end) {
      ++waiting_ends_;
      idle_.notify_all();  // another end waiting here may now have nothing left to wait for
    }
    idle_.wait(lock, [this, caller_is_an_end] { return running_ == (caller_is_an_end ? waiting_ends_ : 0); });
    if (caller_is_an_end) --waiting_ends_;
    joinFinished(lock);
  }

 private:
  void run(std::function<void()>& end) {
    running_an_end = true;
    try {
      end();
      end = nullptr;  // what the end held goes here, on this thread, too
    } catch (const std::exception& error) {
      impl::logMessage(impl::moduleSink(), impl::kLogError, "endElsewhere: an end threw (%s)", error.what());
    } catch (...) {
      impl::logMessage(impl::moduleSink(), impl::kLogError, "endElsewhere: an end threw");
    }
    std::lock_guard lock(mutex_);
    finished_.push_back(std::this_thread::get_id());
    --running_;
    idle_.notify_all();
  }

  // Joins the threads whose ends have finished (they only have their return left), without the
  // mutex, so an end that is finishing is never kept waiting for it.
  void joinFinished(std::unique_lock<std::mutex>& lock) {
    std::list<std::thread> done;
    for (const auto id : finished_) {
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() == id) {
          done.splice(done.end(), threads_, it);
          break;
        }
      }
    }
    finished_.clear();
    if (done.empty()) return;
    lock.unlock();
    for (auto& thread : done) thread.join();
    lock.lock();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::list<std::thread> threads_;       // of ends running or finished and not yet joined
  std::list<std::thread::id> finished_;  // ends finished whose threads are not yet joined
  std::size_t running_ = 0;              // ends started and not yet finished
  std::size_t waiting_ends_ = 0;         // of those, the ones inside waitForAll
};

// Set by the first end handed over: before it there is nothing to join.
std::atomic<bool> ends_handed_over{false};

void JoinAtExit() {
  if (ends_handed_over.load()) EndThreads::instance().waitForAll();
}

// How the process's exit joins the ends, before anything they use is destroyed.
//
// exit() first destroys the thread-local objects of the thread that calls it, and only then runs
// the exit handlers and destroys the statics (in the reverse order of their registration and
// construction). So a thread-local object of that thread whose destructor joins the ends has
// them joined before any static goes, whenever that static was made. The thread that runs the
// static initialisers below makes one: a program's main thread, which is the one that calls
// exit() when main returns. When that thread ends otherwise, its object joins the ends then.
//
// The object is a block variable of a function that the static's initialiser calls, with a
// constructor of its own: such a variable is made, and its destructor registered, when control
// passes its declaration, on every conforming compiler. A thread-local of namespace scope would
// not do: a compiler may make it as late as its first use outside an initialisation, and clang++
// makes it then (that use never comes, so its destructor never ran), where g++ makes it at the
// initialiser's use.
//
// An exit called on another thread gets there through the exit handler alone. It is registered
// once, when the first end is handed over (a registration per end would keep one handler per end
// until the process exits), after what the end threads themselves use (their list, which is never
// destroyed, and the module's log sink) is made. It runs before the statics that existed then are
// destroyed; statics first made later go before it does.
class JoinWhenThisThreadLeaves {
 public:
  JoinWhenThisThreadLeaves() noexcept {}  // user-provided: made when control passes its declaration
  ~JoinWhenThisThreadLeaves() { JoinAtExit(); }
  JoinWhenThisThreadLeaves(const JoinWhenThisThreadLeaves&) = delete;
  JoinWhenThisThreadLeaves& operator=(const JoinWhenThisThreadLeaves&) = delete;
};

// Makes the calling thread's object, once per thread; true.
bool ArrangeJoinWhenThisThreadLeaves() {
  thread_local const JoinWhenThisThreadLeaves join_when_this_thread_leaves;
  static_cast<void>(join_when_this_thread_leaves);
  return true;
}
[[maybe_unused]] const bool joins_when_the_initialising_thread_leaves = ArrangeJoinWhenThisThreadLeaves();

void RegisterJoinAtExitOnce() {
  static const bool registered = [] {
    EndThreads::instance();
    impl::moduleSink();
    return std::atexit(JoinAtExit) == 0;
  }();
  static_cast<void>(registered);
}

}  // namespace

void endElsewhere(std::function<void()> end) {
  RegisterJoinAtExitOnce();
  ends_handed_over = true;
  auto pending = std::make_shared<std::function<void()>>(std::move(end));
  if (!EndThreads::instance().start([pending] { (*pending)(); })) {
    static_cast<void>(new std::shared_ptr<std::function<void()>>(std::move(pending)));  // kept for good
  }
}

void waitForEndsElsewhere() { EndThreads::instance().waitForAll(); }

}  // namespace norv::concurrent
