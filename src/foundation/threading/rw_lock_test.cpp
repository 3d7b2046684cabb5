/*
 * Checks both lock families through small classes that inherit their lock. One shared scenario
 * shows that readers overlap and that a writer stays out until they leave; it is run once for each
 * family. The other tests cover release during unwinding and updates from competing threads, where
 * a lost increment would show in the final total.
 */
#include "foundation/threading/rw_lock.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/waits.h"

namespace {

using testing_support::EventCount;

// A class guarding its state the way the system's classes do: by inheriting the lock.
class GuardedTotal : public utils::threading::RWLock {
 public:
  void Add(int n) {
    utils::threading::WriterLockGuard guard(*this);
    total_ += n;
  }
  int Read() const {
    // Reading can stay const because the guard takes a const lock, whose mutex is mutable.
    utils::threading::ReaderLockGuard guard(*this);
    return total_;
  }

 private:
  int total_ = 0;
};

class UtilGuardedTotal : public norv::util::rw_lockable {
 public:
  void Add(int n) {
    norv::util::writer_lock_guard guard(*this);
    total_ += n;
  }
  int Read() const {
    norv::util::reader_lock_guard guard(*this);
    return total_;
  }

 private:
  int total_ = 0;
};

// The guard types come first because they must be named by the caller, while Lock is deduced from
// the argument.
template <typename ReaderGuard, typename WriterGuard, typename Lock>
void TwoReadersShareAndAWriterWaits(Lock& lock) {
  EventCount readers_in;
  std::promise<void> release;
  // A shared future lets both readers wait for the one release.
  std::shared_future<void> released = release.get_future().share();
  auto reader = [&] {
    ReaderGuard guard(lock);
    readers_in.Add();
    // Each reader keeps its guard until the release; if shared locking excluded other readers, the
    // second could not reach its Add().
    released.wait();
  };
  std::thread first(reader);
  std::thread second(reader);
  ASSERT_TRUE(readers_in.WaitFor(2));  // both hold the lock shared at once

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    WriterGuard guard(lock);
    writer_in = true;
  });
  // Gives the writer time to reach the lock. A slow start cannot fail the check below, since the
  // flag stays false until the writer gets in.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(writer_in);
  release.set_value();
  first.join();
  second.join();
  writer.join();
  EXPECT_TRUE(writer_in);
}

TEST(RWLock, TwoReadersShareAndAWriterWaitsForBoth) {
  GuardedTotal utils_lock;
  TwoReadersShareAndAWriterWaits<utils::threading::ReaderLockGuard, utils::threading::WriterLockGuard>(
      utils_lock);
  UtilGuardedTotal util_lock;
  TwoReadersShareAndAWriterWaits<norv::util::reader_lock_guard, norv::util::writer_lock_guard>(util_lock);
}

TEST(RWLock, GuardsReleaseWhenAnExceptionPasses) {
  UtilGuardedTotal total;
  try {
    norv::util::writer_lock_guard guard(total);
    // Leaves the block by unwinding, so only the guard's destructor can release the lock.
    throw 1;
  } catch (int) {
  }
  total.Add(1);  // would block for ever if the guard had kept the lock
  EXPECT_EQ(total.Read(), 1);
}

TEST(RWLock, WritersUnderContentionLoseNoUpdate) {
  GuardedTotal total;
  UtilGuardedTotal util_total;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        total.Add(1);
        util_total.Add(1);
        (void)total.Read();
        (void)util_total.Read();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 5000 additions make 40000; unguarded additions could overwrite each other and
  // fall short.
  EXPECT_EQ(total.Read(), 40000);
  EXPECT_EQ(util_total.Read(), 40000);
}

}  // namespace
