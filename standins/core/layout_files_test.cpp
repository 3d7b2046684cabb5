#include "standins/layout_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "standins/default_machine.h"
#include "standins/faults.h"
#include "standins/system_root.h"
#include "testing/folder_modes.h"
#include "testing/stopped_race.h"
#include "testing/temp_system_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::mode_bits;

// The process's umask while it lives. The umask is the whole process's: these tests start no
// thread while one is set.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// 0022 is the usual umask of root, 0002 that of an account with a group of its own, 0077 a
// private one; each would otherwise leave its mark on what is laid out.
constexpr mode_t kUmasks[] = {0022, 0002, 0077};

TEST(LayoutFiles, FoldersAndFilesGetTheirModesWhateverTheUmask) {
  testing_support::TempSystemRoot root;
  for (const mode_t mask : kUmasks) {
    SCOPED_TRACE("umask 0" + std::to_string(mask));
    const fs::path top = root / ("laid-out-" + std::to_string(mask));
    {
      const ScopedUmask scoped(mask);
      EXPECT_TRUE(standins::layout::create_folders(top / "a/b"));
      standins::layout::write_file(top / "a/c/data.txt", "data");
      standins::layout::write_file(top / "a/c/tool.exe", "#!/bin/sh\n", standins::layout::kProgramMode);
    }
    for (const char* folder : {"", "a", "a/b", "a/c"}) EXPECT_EQ(mode_bits(top / folder), 0755) << folder;
    EXPECT_EQ(mode_bits(top / "a/c/data.txt"), 0644);
    EXPECT_EQ(mode_bits(top / "a/c/tool.exe"), 0755);
    EXPECT_EQ(root.read_file(fs::relative(top / "a/c/data.txt", root.path())), "data");
  }
}

TEST(LayoutFiles, WhatIsThereKeepsItsModeAndAFileIsWrittenWhole) {
  testing_support::TempSystemRoot root;
  const fs::path folder = root / "kept";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0700));
  root.write_file("kept/file.txt", "a longer first content");
  fs::permissions(folder / "file.txt", fs::perms(0600));

  const ScopedUmask scoped(0002);
  EXPECT_FALSE(standins::layout::create_folders(folder));
  standins::layout::write_file(folder / "file.txt", "short");
  EXPECT_EQ(mode_bits(folder), 0700);
  EXPECT_EQ(mode_bits(folder / "file.txt"), 0600);
  EXPECT_EQ(root.read_file("kept/file.txt"), "short");
  EXPECT_THROW(standins::layout::create_folders(folder / "file.txt/below"), fs::filesystem_error);
}

// A folder create_folders found missing may be made by another process before its own mkdir. What
// stands at the name then is used only when it is a folder that no account but root and this one
// can change; anything else is refused, left as it is (a link is never followed), and nothing is
// made in it. The race is played at the fault point before the mkdir, for the folder asked for and
// for a missing folder above it.
TEST(LayoutFiles, ANameTakenBetweenTheLookAndTheMkdirIsUsedOnlyAsAFolderNoOtherAccountCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  constexpr uid_t kNobody = 65534;
  testing_support::TempSystemRoot root;
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
  const auto folder = [](mode_t mode, uid_t owner) {
    return [mode, owner](const fs::path& name) {
      fs::create_directory(name);
      EXPECT_EQ(::chmod(name.c_str(), mode), 0);
      EXPECT_EQ(::chown(name.c_str(), owner, owner), 0);
    };
  };
  const auto link = [&elsewhere](const fs::path& name) {
    fs::create_directory_symlink(elsewhere, name);
    EXPECT_EQ(::lchown(name.c_str(), kNobody, kNobody), 0);
  };
  const auto file = [](const fs::path& name) { std::ofstream(name) << "x"; };
  const struct {
    const char* what;
    std::function<void(const fs::path&)> place;
    bool used;
  } cases[] = {
      {"this account's folder, made by another of its processes", folder(0700, ::geteuid()), true},
      {"another account's folder", folder(0755, kNobody), false},
      {"a folder every account may write", folder(0777, ::geteuid()), false},
      {"a folder its group may write", folder(0775, ::geteuid()), false},
      {"another account's link to a folder of this account", link, false},
      {"a file", file, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool above : {false, true}) {
      SCOPED_TRACE(std::string(c.what) +
                   (above ? ", above the folder asked for" : ", at the folder asked for"));
      const fs::path asked = root / ("made-" + std::to_string(++n)) / "inner";
      const fs::path raced = above ? asked.parent_path() : asked;
      if (!above) fs::create_directory(asked.parent_path());
      struct stat placed {};
      const auto run = testing_support::race_at_fault_point(
          standins::faults::folder_create, raced.string(),
          [&asked] { return std::string(standins::layout::create_folders(asked) ? "made" : "there"); },
          [&] {
            c.place(raced);
            EXPECT_EQ(::lstat(raced.c_str(), &placed), 0);
          });
      ASSERT_TRUE(run.stopped);
      EXPECT_TRUE(run.ended);
      if (c.used) {
        EXPECT_EQ(run.said, above ? "made" : "there");
        EXPECT_TRUE(fs::is_directory(asked));
        continue;
      }
      EXPECT_EQ(run.said.rfind("filesystem error: what stands there is ", 0), 0u) << run.said;
      if (above) {
        EXPECT_FALSE(fs::exists(asked)) << "made in what stands there";
      }
      struct stat after {};
      ASSERT_EQ(::lstat(raced.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, placed.st_mode) << "what stands there keeps its mode";
    }
  }
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was made through a link";
  EXPECT_EQ(mode_bits(elsewhere), 0700);
}

// A fresh system root (the layout's folders and the machine description) made under each umask.
TEST(LayoutFiles, ASystemRootIsLaidOutWithFixedModes) {
  for (const mode_t mask : kUmasks) {
    SCOPED_TRACE("umask 0" + std::to_string(mask));
    const ScopedUmask scoped(mask);
    testing_support::TempSystemRoot root;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root.path())) {
      if (entry.is_directory()) {
        EXPECT_EQ(mode_bits(entry.path()), 0755) << entry.path();
      }
    }
    EXPECT_EQ(mode_bits(root / ".system/machine.json"), 0644);
    // A root that is missing is made as well.
    const fs::path inner = root / "inner-root";
    standins::root::set_for_testing(inner);
    standins::root::ensure_layout();
    standins::write_default_machine_json();
    standins::root::set_for_testing(root.path());
    EXPECT_EQ(mode_bits(inner), 0755);
    EXPECT_EQ(mode_bits(inner / "ProgramData"), 0755);
    EXPECT_EQ(mode_bits(inner / ".system/machine.json"), 0644);
  }
}

}  // namespace
