// Copies and clean-ups at once: a copy makes its staging folder in a host folder while clean-ups
// look at every staging folder there. The clean-ups run in threads of this process: flock locks
// taken through separate opens conflict within a process as they do across processes.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_installer/copy_into_place.h"
#include "plugin_installer/host_folder.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace {

namespace fs = std::filesystem;
namespace payload = testing_support::plugin_payload;

// Clean-ups of one host folder, each in a thread of its own, running over and over from the
// moment the object is made until it goes.
class CleanUpsBeside {
 public:
  CleanUpsBeside(int host, const fs::path& host_path) : started_(kThreads + 1) {
    for (int i = 0; i < kThreads; ++i)
      threads_.emplace_back([this, host, host_path] {
        started_.arrive_and_wait();
        while (!done_.load()) {
          copy_into_place::RemoveLeftoverStagingFolders(host, norv::filesystem::path(host_path));
          ++passes_;
        }
      });
    started_.arrive_and_wait();
  }
  ~CleanUpsBeside() {
    done_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  CleanUpsBeside(const CleanUpsBeside&) = delete;
  CleanUpsBeside& operator=(const CleanUpsBeside&) = delete;

  // Waits until the clean-ups have looked at the host folder `passes` times more, so that a test
  // knows they ran beside it.
  bool WaitForPasses(int passes) {
    const int target = passes_.load() + passes;
    return testing_support::WaitUntil([&] { return passes_.load() >= target; });
  }

 private:
  static constexpr int kThreads = 3;
  std::latch started_;
  std::atomic<bool> done_{false};
  std::atomic<int> passes_{0};
  std::vector<std::thread> threads_;
};

class StagingCleanUpRaceTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    host_path_ = payload::add_cep_host(root_.path());
    host_ = copy_into_place::OpenHostFolder(norv::filesystem::path(host_path_),
                                            copy_into_place::WhenMissing::kLeave);
    ASSERT_TRUE(host_.fd.valid()) << host_.refusal;
  }
  fs::path host_path_;
  copy_into_place::HostFolder host_;
};

// A folder just made is empty until its maker has locked it: a clean-up leaves such a folder alone
// without taking its lock even for a moment, so the maker's first try always finds the lock free.
// The maker's step is played here over and over on fresh empty folders: made, then locked and
// unlocked a few times while it is still empty, then removed.
TEST_F(StagingCleanUpRaceTest, ACleanUpNeverHoldsTheLockOfAFolderItsMakerHasNotLocked) {
  constexpr int kFolders = 2000;
  constexpr int kTriesPerFolder = 8;
  const fs::path folder = host_path_ / ".plugin-copy-0123456789abcdef";
  int busy = 0;
  {
    CleanUpsBeside clean_ups(host_.fd.get(), host_path_);
    for (int i = 0; i < kFolders; ++i) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      for (int t = 0; t < kTriesPerFolder; ++t) {
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
          ++busy;
        } else {
          ::flock(fd, LOCK_UN);
        }
      }
      ::rmdir(folder.c_str());
      ::close(fd);
    }
    EXPECT_TRUE(clean_ups.WaitForPasses(1));
  }
  EXPECT_EQ(busy, 0) << "tries that found a clean-up holding the lock";
}

// A copy never fails to make its staging folder because clean-ups ran beside it.
TEST_F(StagingCleanUpRaceTest, StagingFoldersAreMadeWhileCleanUpsRun) {
  constexpr int kFolders = 200;
  int failed = 0;
  {
    CleanUpsBeside clean_ups(host_.fd.get(), host_path_);
    for (int i = 0; i < kFolders; ++i) {
      std::error_code error;
      const copy_into_place::StagingFolder staging(host_.fd.get(), norv::filesystem::path(host_path_), error);
      if (error) ++failed;
    }
    EXPECT_TRUE(clean_ups.WaitForPasses(1));
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(fs::directory_iterator(host_path_), fs::directory_iterator()) << "every staging folder removed";
}

}  // namespace
