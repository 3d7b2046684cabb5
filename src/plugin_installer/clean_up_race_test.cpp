// Copies, removals and clean-ups at once: a copy makes its staging folder or its temporary file in
// a host folder, or a removal sets a plug-in folder aside, while clean-ups look at every such name
// there. The clean-ups run in threads of this process: coordination locks taken by separate holders
// conflict within a process as they do across processes.

#include <fcntl.h>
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
#include "plugin_installer/folder_removal.h"
#include "plugin_installer/host_folder.h"
#include "plugin_installer/sweep_lock.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace {

namespace fs = std::filesystem;
namespace payload = testing_support::plugin_payload;

// The file name the copies of these tests write.
constexpr const char* kCopiedFile = "NorvCorvidaPlusAi2020.aip";

// Clean-ups of one host folder, each in a thread of its own, running over and over from the
// moment the object is made until it goes.
class CleanUpsBeside {
 public:
  CleanUpsBeside(int host, const fs::path& host_path) : started_(kThreads + 1) {
    for (int i = 0; i < kThreads; ++i)
      threads_.emplace_back([this, host, host_path] {
        started_.arrive_and_wait();
        const norv::filesystem::path path(host_path);
        while (!done_.load()) {
          copy_into_place::RemoveLeftoverStagingFolders(host, path);
          copy_into_place::FinishInterruptedRemovals(host, path);
          copy_into_place::RemoveLeftoverFileCopies(host, path, kCopiedFile);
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

class CleanUpRaceTest : public testing_support::SystemRootTest {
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

// A folder just made is empty until its maker has locked it, and so looks like one a killed copy
// left empty. Its maker holds the host folder's lock as a maker from before it makes the folder
// until it has locked it; a clean-up leaves such a folder alone, without taking its lock even for a
// moment, so the maker's first try always finds the lock free and the folder still there. The
// maker's step is played here over and over on fresh empty folders: made, then locked and unlocked
// a few times while it is still empty, then removed.
TEST_F(CleanUpRaceTest, ACleanUpNeverTakesAFolderItsMakerHasNotLocked) {
  constexpr int kFolders = 2000;
  constexpr int kTriesPerFolder = 8;
  const fs::path folder = host_path_ / ".plugin-copy-0123456789abcdef";
  int busy = 0;
  {
    CleanUpsBeside clean_ups(host_.fd.get(), host_path_);
    for (int i = 0; i < kFolders; ++i) {
      {
        const copy_into_place::SweepLock making(host_.fd.get(), copy_into_place::SweepLock::Role::kMaker);
        ASSERT_TRUE(making.held());
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int t = 0; t < kTriesPerFolder; ++t)
          if (!copy_into_place::LockWorkFolder(fd).held()) ++busy;
        struct stat info {};
        ASSERT_EQ(::fstat(fd, &info), 0);
        EXPECT_EQ(info.st_nlink, 2u) << "the folder was removed under its maker";
        ::close(fd);
        ASSERT_EQ(::rmdir(folder.c_str()), 0);
      }
    }
    EXPECT_TRUE(clean_ups.WaitForPasses(1));
  }
  EXPECT_EQ(busy, 0) << "tries that found a clean-up holding the lock";
}

// An empty staging folder that no copy holds, as a copy killed before it filled its folder leaves
// it, is removed by the clean-ups running beside the copies.
TEST_F(CleanUpRaceTest, AnEmptyLeftoverIsRemovedBesideRunningCopies) {
  const fs::path folder = host_path_ / ".plugin-copy-0123456789abcdef";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  CleanUpsBeside clean_ups(host_.fd.get(), host_path_);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !fs::exists(folder); }));
}

// A copy never fails to make its staging folder because clean-ups ran beside it.
TEST_F(CleanUpRaceTest, StagingFoldersAreMadeWhileCleanUpsRun) {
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

// A file copy never fails, nor leaves anything but the file, because clean-ups ran beside it: its
// temporary name, which looks like a killed copy's, is not taken from under it.
TEST_F(CleanUpRaceTest, FileCopiesAreMadeWhileCleanUpsRun) {
  constexpr int kCopies = 300;
  const fs::path source = root_ / "source.aip";
  root_.write_file("source.aip", "aip payload");
  int failed = 0;
  {
    CleanUpsBeside clean_ups(host_.fd.get(), host_path_);
    for (int i = 0; i < kCopies; ++i) {
      const std::error_code error = copy_into_place::CopyFileInto(
          norv::filesystem::path(source), host_.fd.get(), norv::filesystem::path(host_path_), kCopiedFile,
          copy_into_place::Flush::kNo);
      if (error) ++failed;
    }
    EXPECT_TRUE(clean_ups.WaitForPasses(1));
  }
  EXPECT_EQ(failed, 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(host_path_))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kCopiedFile});
}

// A plug-in folder's removal never fails because clean-ups ran beside it: the folder it set aside,
// which looks like one a killed removal left, is not taken from under it.
TEST_F(CleanUpRaceTest, PlugInFoldersAreRemovedWhileCleanUpsRun) {
  constexpr int kRemovals = 300;
  int failed = 0;
  {
    CleanUpsBeside clean_ups(host_.fd.get(), host_path_);
    for (int i = 0; i < kRemovals; ++i) {
      root_.write_file(fs::relative(host_path_ / "NorvCorvidaPlusAdobe/CSXS/manifest.xml", root_.path()),
                       "m");
      const std::error_code error = copy_into_place::RemoveFolderWhole(
          host_.fd.get(), norv::filesystem::path(host_path_), "NorvCorvidaPlusAdobe");
      if (error) ++failed;
    }
    EXPECT_TRUE(clean_ups.WaitForPasses(1));
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(fs::directory_iterator(host_path_), fs::directory_iterator()) << "every folder removed";
}

}  // namespace
