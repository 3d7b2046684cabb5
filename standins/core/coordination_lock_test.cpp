#include "standins/coordination_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "standins/clock.h"
#include "standins/unique_fd.h"
#include "testing/folder_modes.h"
#include "testing/foreign_flocks.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace {

namespace fs = std::filesystem;
using standins::coordination::lock;
using standins::coordination::mode;
using std::chrono::milliseconds;

class CoordinationLockTest : public testing_support::SystemRootTest {
 protected:
  // A folder of the machine that processes coordinate on (a host folder, say).
  fs::path shared_folder() {
    const fs::path folder = root_ / "Program Files/Shared";
    fs::create_directories(folder);
    return folder;
  }

  static struct stat info_of(const fs::path& object) {
    struct stat info {};
    EXPECT_EQ(::stat(object.c_str(), &info), 0) << object;
    return info;
  }

  fs::path locks_folder() const { return root_ / ".system/locks"; }

  // How many lock files the locks folder holds.
  int lock_files() const {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(locks_folder())) ++count;
    return count;
  }
};

// Holders of one object's lock exclude one another as flock's modes say, in one process as between
// processes; the lock file is the running account's alone, whatever the umask. It stays for the
// next holder, until a holder whose object is gone retires it while no other holder has it.
TEST_F(CoordinationLockTest, HoldersOfOneObjectExcludeEachOtherOnAFileOfTheirOwn) {
  const testing_support::ScopedUmask open_umask(0);
  const struct stat folder = info_of(shared_folder());
  {
    lock first(folder, mode::shared, milliseconds(0));
    const lock second(folder, mode::shared, milliseconds(0));
    ASSERT_TRUE(first.held()) << first.error().message();
    EXPECT_TRUE(second.held()) << second.error().message();
    const lock writer(folder, mode::exclusive, milliseconds(0));
    EXPECT_FALSE(writer.held());
    EXPECT_EQ(writer.error(), std::errc::resource_unavailable_try_again);

    EXPECT_EQ(testing_support::mode_bits(locks_folder()), 0700);
    ASSERT_EQ(lock_files(), 1);
    EXPECT_EQ(testing_support::mode_bits(fs::directory_iterator(locks_folder())->path()), 0600);
    first.retire();  // another holder has the file: it stays
    EXPECT_FALSE(first.held());
    EXPECT_EQ(lock_files(), 1);
  }
  EXPECT_EQ(lock_files(), 1);
  {
    lock alone(folder, mode::exclusive, milliseconds(0));
    ASSERT_TRUE(alone.held());
    EXPECT_FALSE(lock(folder, mode::shared, milliseconds(0)).held());
    // Another object's lock is another file.
    EXPECT_TRUE(lock(info_of(root_ / ".system"), mode::exclusive, milliseconds(0)).held());
    EXPECT_EQ(lock_files(), 2);
    alone.retire();
    EXPECT_EQ(lock_files(), 1);
  }
  // A lock moved to another holder is held by that one alone, and let go once.
  lock moved;
  moved = lock(folder, mode::exclusive, milliseconds(0));
  ASSERT_TRUE(moved.held());
  EXPECT_FALSE(lock(folder, mode::shared, milliseconds(0)).held());
  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(lock(folder, mode::shared, milliseconds(0)).held());
}

// A wait is bounded: a holder that keeps the lock makes the wait end in a reported failure (on the
// stand-in clock, so the test waits no real time).
TEST_F(CoordinationLockTest, AWaitForALockKeptElsewhereEndsInAFailure) {
  const auto virtual_clock = standins::clock::use_virtual();
  const lock holder("service-Example", mode::exclusive, milliseconds(0));
  ASSERT_TRUE(holder.held());
  const auto started = standins::clock::steady::now();
  const lock waiter("service-Example", mode::shared, std::chrono::seconds(30));
  EXPECT_FALSE(waiter.held());
  EXPECT_EQ(waiter.error(), std::errc::resource_unavailable_try_again);
  EXPECT_GE(standins::clock::steady::now() - started, std::chrono::seconds(30));
  // A name that is not one file name of the folder is refused.
  for (const char* name : {"", ".hidden", "a/b", "../x"})
    EXPECT_EQ(lock(name, mode::exclusive, milliseconds(0)).error(), std::errc::invalid_argument) << name;
}

// Another account's flock on the object itself (any account that can open a 0755 folder can take
// one) neither keeps a holder waiting nor makes an attempt that does not wait fail.
TEST_F(CoordinationLockTest, AFlockOnTheObjectItselfDoesNotStandInTheWay) {
  const fs::path folder = shared_folder();
  for (const int operation : {LOCK_SH, LOCK_EX}) {
    const testing_support::foreign_flocks foreign({folder}, operation);
    ASSERT_TRUE(foreign.held());
    const lock taken(info_of(folder), mode::exclusive, milliseconds(0));
    EXPECT_TRUE(taken.held()) << taken.error().message();
  }
}

// A waiter that opened the lock file before its holder retired it gets the lock of the removed
// file first: it takes the name's new file instead, so that it excludes later takers.
TEST_F(CoordinationLockTest, AWaiterWhoseFileWasRemovedTakesTheNewOne) {
  const struct stat folder = info_of(shared_folder());
  std::promise<void> release;
  auto first = std::make_unique<lock>(folder, mode::exclusive, milliseconds(0));
  ASSERT_TRUE(first->held());
  const fs::path file = fs::directory_iterator(locks_folder())->path();
  const auto opened_by_this_process = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      if (fs::read_symlink(entry.path(), ignored) == file) ++count;
    }
    return count;
  };
  auto waiter = std::async(std::launch::async, [&] {
    return std::make_unique<lock>(folder, mode::exclusive, std::chrono::seconds(20));
  });
  // The waiter has the file open and waits for its lock.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return opened_by_this_process() == 2; }));
  first->retire();  // the waiter has not got it yet: the file goes
  const std::unique_ptr<lock> second = waiter.get();
  ASSERT_TRUE(second->held()) << second->error().message();
  EXPECT_FALSE(lock(folder, mode::exclusive, milliseconds(0)).held());
  EXPECT_EQ(lock_files(), 1);
}

// The locks folder must be the running account's alone: one that other accounts may write in
// (they could have put a lock file of theirs there), or one in a .system they may write in (they
// could put a folder of theirs at its name, an earlier build having made .system under the
// caller's umask), is refused, and no lock is had.
TEST_F(CoordinationLockTest, ALocksFolderOthersMayWriteIsRefused) {
  fs::create_directories(locks_folder());
  for (const fs::path& open_folder : {locks_folder(), locks_folder().parent_path()}) {
    SCOPED_TRACE(open_folder);
    fs::permissions(locks_folder(), fs::perms(0700));
    fs::permissions(locks_folder().parent_path(), fs::perms(0755));
    fs::permissions(open_folder, fs::perms(0777));
    const lock refused(info_of(shared_folder()), mode::exclusive, milliseconds(0));
    EXPECT_FALSE(refused.held());
    EXPECT_EQ(refused.error(), std::errc::permission_denied);
    EXPECT_EQ(lock_files(), 0);
  }
}

}  // namespace
