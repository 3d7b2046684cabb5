#include "standins/layout_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "standins/default_machine.h"
#include "standins/system_root.h"
#include "testing/folder_modes.h"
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
