// The walk from "/" down to an object: every folder on the way judged, links followed only when
// nobody but root can change them and only when their text is the path the kernel follows, a
// process file system refused, and a missing tail either refused or ending at its folder.

#include "standins/root_only_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "standins/system_root.h"
#include "testing/descriptor_holders.h"
#include "testing/temp_system_root.h"

namespace standins::root_only {
namespace {

namespace fs = std::filesystem;

class RootOnlyWalkTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    fs::remove_all(root_ / "a");
    folder("a", 0755);
  }
  // A folder below the root with `mode`, made anew.
  fs::path folder(const std::string& relative, mode_t mode) const {
    const fs::path made = root_ / relative;
    fs::create_directories(made);
    EXPECT_EQ(::chmod(made.c_str(), mode), 0);
    return made;
  }
  fs::path link(const std::string& relative, const fs::path& target) const {
    const fs::path made = root_ / relative;
    fs::create_directories(made.parent_path());
    fs::create_symlink(target, made);
    return made;
  }
  static ino_t inode_of(int fd) {
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
  }
  static ino_t inode_at(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
  }
};

TEST_F(RootOnlyWalkTest, EveryFolderFromTheTopDownIsChecked) {
  struct Case {
    const char* what;
    std::function<fs::path()> arrange;  // the folder to open
    std::function<fs::path()> refused;  // empty: opened
    const char* reason;
  };
  const Case cases[] = {
      {"folders only their owner may write", [&] { return folder("a/b/c", 0755); }, nullptr, nullptr},
      {"a trailing separator", [&] { return fs::path(folder("a/b/c", 0755).string() + "/"); }, nullptr,
       nullptr},
      {"a sticky folder on the way",
       [&] {
         folder("a", 01777);
         return folder("a/b/c", 0755);
       },
       nullptr, nullptr},
      {"a folder far above that anyone may write",
       [&] {
         folder("a", 0777);
         return folder("a/b/c", 0755);
       },
       [&] { return root_ / "a"; }, "writable by other accounts"},
      {"the folder itself writable by its group", [&] { return folder("a/b/c", 0775); },
       [&] { return root_ / "a/b/c"; }, "writable by other accounts"},
      {"a link of this account's on the way, in a folder only it may write",
       [&] {
         folder("a/real/c", 0755);
         link("a/b", root_ / "a/real");
         return root_ / "a/b/c";
       },
       nullptr, nullptr},
      {"a relative link that climbs",
       [&] {
         folder("a/real/c", 0755);
         link("a/x/b", "../real");
         return root_ / "a/x/b/c";
       },
       nullptr, nullptr},
      {"a link to the folder itself", [&] { return link("a/b", folder("a/real", 0755)); }, nullptr, nullptr},
      {"a link in a folder anyone may write",
       [&] {
         folder("a/real/c", 0755);
         link("a/open/b", root_ / "a/real");
         folder("a/open", 0777);
         return root_ / "a/open/b/c";
       },
       [&] { return root_ / "a/open"; }, "writable by other accounts"},
      {"a link whose target lies below a folder anyone may write",
       [&] {
         folder("a/open/real/c", 0755);
         folder("a/open", 0777);
         link("a/b", root_ / "a/open/real");
         return root_ / "a/b/c";
       },
       [&] { return root_ / "a/open"; }, "writable by other accounts"},
      {"a link to a folder anyone may write", [&] { return link("a/b", folder("a/open", 0777)); },
       [&] { return root_ / "a/open"; }, "writable by other accounts"},
      {"a link that points at itself", [&] { return link("a/loop", root_ / "a/loop"); },
       [&] { return root_ / "a/loop"; }, "a link in a chain of too many links"},
      {"a link to nothing", [&] { return link("a/b", root_ / "a/none"); }, [&] { return root_ / "a/none"; },
       "unreadable"},
      {"a missing folder", [&] { return root_ / "a/missing"; }, [&] { return root_ / "a/missing"; },
       "unreadable"},
      {"a relative path", [] { return fs::path("a/b"); }, [] { return fs::path("a/b"); },
       "not a plain absolute path"},
      {"a path that climbs", [&] { return root_ / "a/../a/b"; }, [&] { return root_ / "a/../a/b"; },
       "not a plain absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const fs::path path = c.arrange();
    const opened_folder opened = open_folder(path);
    if (!c.refused) {
      ASSERT_TRUE(opened.fd.valid()) << opened.refused << ": " << opened.reason;
      // The descriptor names the folder at the path.
      EXPECT_EQ(inode_of(opened.fd.get()), inode_at(path));
      continue;
    }
    EXPECT_FALSE(opened.fd.valid());
    EXPECT_EQ(opened.refused, c.refused());
    EXPECT_STREQ(opened.reason, c.reason);
  }
}

// A sticky folder that others may write shelters an entry of root's only while that entry
// exists: what is recorded to be opened later by its path may not rest on one, wherever it stands
// on the way (above, reached through a link, below a missing tail, or the folder itself).
TEST_F(RootOnlyWalkTest, WhatIsUsedLaterRestsOnNoStickyFolder) {
  folder("a/sticky/b/c", 0755);
  folder("a/sticky", 01777);
  link("a/to-b", root_ / "a/sticky/b");
  const struct {
    const char* what;
    fs::path path;
  } cases[] = {
      {"a folder below it", root_ / "a/sticky/b/c"},
      {"a folder reached through a link into it", root_ / "a/to-b/c"},
      {"a file not there yet below it", root_ / "a/sticky/b/c/new.bat"},
      {"the sticky folder itself", root_ / "a/sticky"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Used at once, it passes ...
    EXPECT_TRUE(walk_from_top(c.path, when_missing::stop_at_parent).passed());
    // ... kept for later, it does not.
    const walked_path later = walk_from_top(c.path, when_missing::stop_at_parent, sticky_folders::refuse);
    const char* object_reason =
        later.passed() ? objection(later.info, object_kind::folder_on_path, sticky_folders::refuse) : nullptr;
    EXPECT_TRUE(!later.passed() || object_reason != nullptr);
    EXPECT_STREQ(later.passed() ? object_reason : later.reason, "a sticky folder other accounts may write");
  }
  const opened_folder opened = open_folder(root_ / "a/sticky", sticky_folders::refuse);
  EXPECT_FALSE(opened.fd.valid());
  EXPECT_EQ(opened.refused, root_ / "a/sticky");
  EXPECT_STREQ(opened.reason, "a sticky folder other accounts may write");
  // A folder that only its owner may write passes either way.
  EXPECT_TRUE(open_folder(folder("a/closed/d", 0755), sticky_folders::refuse).fd.valid());
}

// A sticky folder above the system root (a root in /tmp) is let through on the way to the root
// only: every process judges the root itself as it starts.
TEST_F(RootOnlyWalkTest, AStickyFolderAboveTheSystemRootLeadsOnlyToTheRoot) {
  folder("a/sticky/machine/Program Files", 0755);
  folder("a/sticky/elsewhere", 0755);
  folder("a/sticky", 01777);
  link("a/to-machine", root_ / "a/sticky/machine");
  root::set_for_testing(root_ / "a/sticky/machine");
  struct restore_root {
    fs::path root;
    ~restore_root() { root::set_for_testing(root); }
  } restore{root_.path()};

  const auto later = [](const fs::path& path) { return open_folder(path, sticky_folders::refuse); };
  const opened_folder in_root = later(root_ / "a/sticky/machine/Program Files");
  EXPECT_TRUE(in_root.fd.valid()) << in_root.refused << ": " << in_root.reason;
  EXPECT_TRUE(later(root_ / "a/sticky/machine").fd.valid());
  EXPECT_TRUE(later(root_ / "a/to-machine/Program Files").fd.valid());
  for (const fs::path& path : {root_ / "a/sticky/elsewhere", root_ / "a/sticky"}) {
    SCOPED_TRACE(path);
    const opened_folder opened = later(path);
    EXPECT_FALSE(opened.fd.valid());
    EXPECT_EQ(opened.refused, root_ / "a/sticky");
    EXPECT_STREQ(opened.reason, "a sticky folder other accounts may write");
  }
}

TEST_F(RootOnlyWalkTest, AsManyLinksAreFollowedAsTheKernelFollows) {
  // A chain a/l0 -> a/l1 -> ... -> a/real: kMaxLinksFollowed links pass, one more is refused.
  folder("a/real", 0755);
  const auto chain = [&](int length) {
    fs::path next = root_ / "a/real";
    for (int i = length - 1; i >= 0; --i)
      next = link("a/" + std::to_string(length) + "-" + std::to_string(i), next);
    return next;
  };
  const fs::path longest = chain(kMaxLinksFollowed);
  const opened_folder opened = open_folder(longest);
  ASSERT_TRUE(opened.fd.valid()) << opened.refused << ": " << opened.reason;
  EXPECT_EQ(inode_of(opened.fd.get()), inode_at(root_ / "a/real"));

  const opened_folder too_long = open_folder(chain(kMaxLinksFollowed + 1));
  EXPECT_FALSE(too_long.fd.valid());
  EXPECT_STREQ(too_long.reason, "a link in a chain of too many links");
}

TEST_F(RootOnlyWalkTest, ALinkAnotherAccountOwnsIsRefusedByItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
  folder("a/real/c", 0755);
  const fs::path theirs = link("a/b", root_ / "a/real");
  ASSERT_EQ(::lchown(theirs.c_str(), 4321, 4321), 0);
  const opened_folder opened = open_folder(root_ / "a/b/c");
  EXPECT_FALSE(opened.fd.valid());
  EXPECT_EQ(opened.refused, theirs);
  EXPECT_STREQ(opened.reason, "a link another account owns");
}

TEST_F(RootOnlyWalkTest, AMissingTailEndsAtTheNearestFolderWhenAsked) {
  folder("a/real", 0755);
  link("a/b", root_ / "a/real");
  link("a/dangling", root_ / "a/real/later/file");
  const struct {
    const char* what;
    fs::path path;
    fs::path nearest;
    const char* missing_name;  // the name to make in `nearest`; empty: it lies in a link's target
  } cases[] = {
      {"a file not there yet", root_ / "a/b/new.log", root_ / "a/real", "new.log"},
      {"folders not there yet", root_ / "a/b/x/y/z", root_ / "a/real", "x"},
      {"a link to a path not there yet", root_ / "a/dangling", root_ / "a/real", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const walked_path walked = walk_from_top(c.path, when_missing::stop_at_parent);
    ASSERT_TRUE(walked.passed()) << walked.refused << ": " << walked.reason;
    EXPECT_TRUE(walked.missing);
    EXPECT_EQ(inode_of(walked.object.get()), inode_at(c.nearest));
    EXPECT_EQ(walked.reached, c.nearest);
    EXPECT_EQ(walked.missing_name, c.missing_name);
    // Where a missing part is not allowed, the same path is refused.
    EXPECT_FALSE(walk_from_top(c.path, when_missing::refuse).passed());
  }
  // A file that is there ends the walk at the file, with its folder and name to open it by.
  const fs::path file = root_.write_file("a/real/f.txt", "x");
  const walked_path walked = walk_from_top(root_ / "a/b/f.txt", when_missing::stop_at_parent);
  ASSERT_TRUE(walked.passed());
  EXPECT_FALSE(walked.missing);
  EXPECT_TRUE(S_ISREG(walked.info.st_mode));
  EXPECT_EQ(walked.info.st_ino, inode_at(file));
  EXPECT_EQ(inode_of(walked.folder.get()), inode_at(root_ / "a/real"));
  EXPECT_EQ(walked.name, "f.txt");
  EXPECT_EQ(walked.reached, file);
}

// The links of a process file system name objects, not paths: their text is "/memfd:x (deleted)",
// another process's folder, or a pipe. Any walk into one is refused where it enters it, whichever
// way it gets there; and a link whose text, walked, does not end where the kernel's own following
// of it ends is refused on any file system.
TEST_F(RootOnlyWalkTest, LinksThatAreNotPathsAreRefused) {
  const testing_support::memory_file memory("probe", "#!/bin/sh\necho theirs\n");
  const fs::path held = root_.write_file("held/theirs.txt", "theirs");
  if (::geteuid() == 0) {  // another account's file
    ASSERT_EQ(::chown(held.c_str(), 4321, 4321), 0);
  }
  const testing_support::file_held_by_child child(held);
  fs::remove(held);  // the link's text now names nothing, while an open of it reaches the file
  const std::string self_fd = "/proc/self/fd/" + std::to_string(memory.fd());
  const fs::path proc = "/proc";
  const struct {
    const char* what;
    std::function<fs::path()> arrange;  // the path to walk
    std::function<fs::path()> refused;
    const char* reason;
  } cases[] = {
      {"a memory file of this process", [&] { return fs::path(self_fd); }, [&] { return proc; },
       "on a process file system"},
      {"a file another process holds", [&] { return fs::path(child.proc_link()); }, [&] { return proc; },
       "on a process file system"},
      {"a name below this process's working folder", [] { return fs::path("/proc/self/cwd/x"); },
       [&] { return proc; }, "on a process file system"},
      {"a descriptor through /dev/fd", [&] { return fs::path("/dev/fd/" + std::to_string(memory.fd())); },
       [&] { return proc; }, "on a process file system"},
      {"standard input", [] { return fs::path("/dev/stdin"); }, [&] { return proc; },
       "on a process file system"},
      {"a link of root's to a memory file", [&] { return link("a/script", self_fd); }, [&] { return proc; },
       "on a process file system"},
      {"a link whose text names a folder below a file",
       [&] {
         root_.write_file("a/real/f.txt", "x");
         return link("a/b", (root_ / "a/real/f.txt").string() + "/");
       },
       [&] { return root_ / "a/b"; }, "a link whose target is not a path"},
      {"a folder that is only called proc", [&] { return folder("a/proc/self/fd", 0755); }, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const fs::path path = c.arrange();
    const walked_path walked = walk_from_top(path, when_missing::stop_at_parent);
    if (!c.refused) {
      ASSERT_TRUE(walked.passed()) << walked.refused << ": " << walked.reason;
      EXPECT_EQ(inode_of(walked.object.get()), inode_at(path));
      continue;
    }
    EXPECT_FALSE(walked.passed());
    EXPECT_EQ(walked.refused, c.refused());
    EXPECT_STREQ(walked.reason, c.reason);
  }
}

}  // namespace
}  // namespace standins::root_only
