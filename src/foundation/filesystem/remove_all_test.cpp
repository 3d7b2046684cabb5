/*
 * Exercises the removing, copying, renaming and exchanging functions of this layer on real files
 * under a temporary root. Path forms report through an error code or an exception, and the tests
 * check the count of objects taken as well. Descriptor forms take an open folder, an entry name
 * and a path for that entry; the tests rename the folder after opening it, so descriptor and old
 * path lead to different places and the outcome shows which one was used. Armed faults, matched
 * against the path passed along, bring about failures that ordinary temporary files would not.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/filesystem/folder_relative.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/unique_fd.h"
#include "standins/faults.h"
#include "standins/windows_error.h"
#include "testing/temp_system_root.h"

namespace norv::filesystem {
namespace {

class RemoveAllTest : public testing_support::SystemRootTest {
 protected:
  path at(const std::string& relative) const { return path((root_.path() / relative).string()); }
  // Parent folders are made on the way, which is why tests write "tree/a" without creating "tree".
  // The content "x" is what later reads of outside/keep compare with.
  void write(const std::string& relative) const { root_.write_file(relative, "x"); }
};

TEST_F(RemoveAllTest, CountsEveryRemovedObject) {
  // Starts from a stale error, so the check below shows that a successful call clears ec even when
  // there was nothing to remove.
  std::error_code ec = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(remove_all(at("missing"), ec), 0u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(remove_all(at("missing/below")), 0u);

  write("single");
  EXPECT_EQ(remove_all(at("single")), 1u);
  EXPECT_FALSE(exists(at("single")));

  write("tree/a");
  write("tree/b");
  ASSERT_EQ(::mkdir(at("tree/empty").string().c_str(), 0755), 0);
  // Four objects: a, b, empty and tree itself. The trailing separator does not spare the folder it
  // names.
  EXPECT_EQ(remove_all(at("tree/"), ec), 4u);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(exists(at("tree")));

  // Dot elements resolve lexically; the working folder itself is refused untouched.
  write("dots/sub/file");
  // "dots/sub/.." reduces to "dots", so the count is file, sub and dots.
  EXPECT_EQ(remove_all(path(at("dots/sub").string() + "/..")), 3u);
  EXPECT_FALSE(exists(at("dots")));
  for (const char* working_folder : {".", "..", "sub/..", "./"}) {
    SCOPED_TRACE(working_folder);
    // Failure is the all-ones value, which cannot be confused with the 0 returned for a missing
    // path.
    EXPECT_EQ(remove_all(path(working_folder), ec), ~std::uint64_t{0});
    EXPECT_EQ(ec, standins::make_windows_error(87));
  }
}

// The descriptor forms act in the folder that was opened, whatever its path names by then: here
// the folder is renamed after it was opened, and another put at its old path.
TEST_F(RemoveAllTest, TheDescriptorFormsActInTheFolderThatWasOpened) {
  write("held/tree/a");
  write("held/tree/b");
  write("held/file");
  std::error_code ec;
  // A symbolic link may be made before its target exists; the next line supplies the target. A
  // removal that followed the link would destroy outside/keep.
  create_symlink(at("outside"), at("held/tree/link"), ec);
  write("outside/keep");
  // The descriptor stays bound to this folder itself, not to its name, so the rename below does
  // not redirect it.
  const unique_fd held(::open(at("held").string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  rename(at("held"), at("moved"));
  // A decoy at the old path: a removal that looked up "held" by name again would take this file.
  write("held/tree/other");

  // Counts a, b, the link and tree. The path argument gives the folder's present location, while
  // the descriptor and the name select what is removed.
  EXPECT_EQ(remove_all_at(held.get(), "tree", at("moved/tree"), ec), 4u);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(exists(at("moved/tree")));
  EXPECT_TRUE(exists(at("held/tree/other")));
  EXPECT_TRUE(exists(at("outside/keep")));
  // The name must be one plain entry of the folder. An empty name, a dot element or a separator is
  // refused with error 87, and the checks after this loop rely on the folder still being there.
  for (const char* not_a_name : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(remove_all_at(held.get(), not_a_name, at("moved"), ec), ~std::uint64_t{0}) << not_a_name;
    EXPECT_EQ(ec, standins::make_windows_error(87));
  }

  write("moved/again");
  // Takes "again" and the "file" written at the start, hence 2. Unlike remove_all_at, it leaves
  // the folder itself standing.
  EXPECT_EQ(remove_contents_at(held.get(), at("moved"), ec), 2u);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(is_directory(at("moved")));
  EXPECT_TRUE(is_empty(at("moved"), ec));

  write("moved/one");
  write("moved/two");
  // The refusal must leave "one" in place, because the next call renames it to the free name
  // "three". The third call then puts "three" over "two", which only at_target::replace permits.
  EXPECT_EQ(rename_at(held.get(), "one", held.get(), "two", at_target::never_over, at("moved/one"),
                      at("moved/two")),
            std::errc::file_exists);
  EXPECT_FALSE(rename_at(held.get(), "one", held.get(), "three", at_target::never_over, at("moved/one"),
                         at("moved/three")));
  EXPECT_FALSE(rename_at(held.get(), "three", held.get(), "two", at_target::replace, at("moved/three"),
                         at("moved/two")));
  EXPECT_FALSE(exists(at("moved/three")));
  EXPECT_TRUE(exists(at("moved/two")));
}

// The single-entry forms act in the opened folder too: a copy appears there whole, never over nor
// through what stands at its name, and a removal takes a file, a link (never what it leads to) or
// an empty folder, nothing more. Their fault points match the names shown.
TEST_F(RemoveAllTest, TheSingleEntryFormsCopyAndRemoveInTheFolderThatWasOpened) {
  root_.write_file("source", "payload");
  // Set explicitly, so that the umask has no say and the mode check below shows that the copy
  // takes over the source's permissions.
  ASSERT_EQ(::chmod(at("source").string().c_str(), 0640), 0);
  write("outside/keep");
  ASSERT_EQ(::mkdir(at("held").string().c_str(), 0755), 0);
  const unique_fd held(::open(at("held").string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  rename(at("held"), at("moved"));
  // An empty folder at the old path, where a copy made by path instead of by descriptor would land
  // and be noticed.
  ASSERT_EQ(::mkdir(at("held").string().c_str(), 0755), 0);

  EXPECT_FALSE(copy_file_at(at("source"), held.get(), "copied", at("moved/copied")));
  EXPECT_EQ(root_.read_file("moved/copied"), "payload");
  struct stat copied {};
  ASSERT_EQ(::stat(at("moved/copied").string().c_str(), &copied), 0);
  // The mask drops the file type bits, leaving the permission bits together with set-user-ID,
  // set-group-ID and sticky.
  EXPECT_EQ(copied.st_mode & 07777, 0640u);
  EXPECT_FALSE(exists(at("held/copied")));
  std::error_code ec;
  // Creating a file through this link would make outside/new, so its absence later proves that the
  // link was not followed.
  create_symlink(at("outside/new"), at("moved/dangling"), ec);
  create_symlink(at("outside/keep"), at("moved/link"), ec);
  ASSERT_FALSE(ec);
  for (const char* taken : {"copied", "dangling", "link"}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(copy_file_at(at("source"), held.get(), taken, at("moved") / path(taken)),
              std::errc::file_exists);
  }
  EXPECT_FALSE(exists(at("outside/new")));
  EXPECT_EQ(root_.read_file("outside/keep"), "x");
  {
    // A copy that runs out of space part way must take its incomplete file with it; otherwise a
    // later copy to that name would meet file_exists.
    const auto full = standins::faults::arm(standins::faults::fs_write, {.match = "*/moved/full"});
    EXPECT_EQ(copy_file_at(at("source"), held.get(), "full", at("moved/full")),
              std::errc::no_space_on_device);
    EXPECT_FALSE(exists(at("moved/full")));
  }

  write("moved/folder/file");
  ASSERT_EQ(::mkdir(at("moved/empty").string().c_str(), 0755), 0);
  {
    // Error 32 is the Windows sharing violation. The fault lasts only for this block: the loop
    // below removes the same file successfully.
    const auto in_use = standins::faults::arm(standins::faults::file_delete, {.match = "*/moved/copied"});
    EXPECT_EQ(remove_at(held.get(), "copied", at("moved/copied")), standins::make_windows_error(32));
    EXPECT_TRUE(exists(at("moved/copied")));
  }
  // "missing" was never created: removing an absent name counts as success.
  for (const char* removed : {"copied", "link", "dangling", "empty", "missing"}) {
    SCOPED_TRACE(removed);
    EXPECT_FALSE(remove_at(held.get(), removed, at("moved") / path(removed)));
    struct stat gone {};
    // lstat examines the entry itself. A check that follows links would report the dangling link
    // as gone even while it still stood.
    EXPECT_NE(::lstat((at("moved") / path(removed)).string().c_str(), &gone), 0);
  }
  EXPECT_EQ(root_.read_file("outside/keep"), "x");
  // remove_at does not descend, so a folder with content is refused and its content kept.
  EXPECT_EQ(remove_at(held.get(), "folder", at("moved/folder")), std::errc::directory_not_empty);
  EXPECT_TRUE(exists(at("moved/folder/file")));
}

// An exchange swaps two entries of the opened folders in one step, whatever their kinds, and needs
// both. Its faults: "file.exchange" answers as a file system without the exchange, which
// cannot_exchange tells from a failure of the exchange itself; "file.rename" as a name in use.
TEST_F(RemoveAllTest, AnExchangeSwapsTwoNamesInTheFoldersThatWereOpened) {
  root_.write_file("held/folder/file", "in the folder");
  root_.write_file("held/other/file", "a file");
  const unique_fd held(::open(at("held").string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Opened separately so that the exchange spans two different parent folders. Renaming "held"
  // affects neither descriptor.
  const unique_fd other(::open(at("held/other").string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid() && other.valid());
  rename(at("held"), at("moved"));

  EXPECT_FALSE(
      exchange_at(held.get(), "folder", other.get(), "file", at("moved/folder"), at("moved/other/file")));
  EXPECT_EQ(root_.read_file("moved/folder"), "a file");
  // The folder now bears the name "file" and still holds its own "file", hence the doubled
  // element.
  EXPECT_EQ(root_.read_file("moved/other/file/file"), "in the folder");
  const std::error_code missing =
      exchange_at(held.get(), "folder", held.get(), "missing", at("moved/folder"), at("moved/missing"));
  EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
  // An absent partner is a failure of this exchange, not a sign that the file system lacks the
  // operation.
  EXPECT_FALSE(cannot_exchange(missing));

  // One fault case: the point to arm, the error to inject, the error exchange_at must return, and
  // whether cannot_exchange must recognise it. Without an injected error the point uses its own
  // default, which is invalid_argument for file_exchange and Windows error 32 for file_rename.
  struct Fault {
    std::string_view point;
    std::optional<std::uint32_t> error;
    std::error_code expected;
    bool cannot;
  };
  for (const Fault& fault :
       {Fault{standins::faults::file_exchange, std::nullopt,
              std::make_error_code(std::errc::invalid_argument), true},
        Fault{standins::faults::file_exchange, ENOSYS,
              std::make_error_code(std::errc::function_not_supported), true},
        Fault{standins::faults::file_exchange, EOPNOTSUPP,
              std::make_error_code(std::errc::operation_not_supported), true},
        Fault{standins::faults::file_exchange, EBUSY,
              std::make_error_code(std::errc::device_or_resource_busy), false},
        Fault{standins::faults::file_rename, std::nullopt, standins::make_windows_error(32), false}}) {
    SCOPED_TRACE(fault.point);
    // The pattern fits only the second path of the exchange.
    const auto armed =
        standins::faults::arm(fault.point, {.match = "*/moved/other/file", .error = fault.error});
    const std::error_code error =
        exchange_at(held.get(), "folder", other.get(), "file", at("moved/folder"), at("moved/other/file"));
    EXPECT_EQ(error, fault.expected);
    EXPECT_EQ(cannot_exchange(error), fault.cannot);
    // The first exchange left a file here. Had a faulted call swapped anyway, this name would be a
    // folder again and the text could not be read.
    EXPECT_EQ(root_.read_file("moved/folder"), "a file") << "nothing moved";
  }
}

TEST_F(RemoveAllTest, RemovesLinksWithoutFollowingThem) {
  write("outside/keep/deep");
  write("tree/file");
  std::error_code ec;
  create_symlink(at("outside"), at("tree/folder-link"), ec);
  create_symlink(at("outside/keep/deep"), at("tree/file-link"), ec);
  create_symlink(at("nowhere"), at("tree/dangling"), ec);
  ASSERT_FALSE(ec);

  // Five objects: the file, three links and tree. Each link counts once, whatever it leads to.
  EXPECT_EQ(remove_all(at("tree")), 5u);
  EXPECT_FALSE(exists(at("tree")));
  EXPECT_TRUE(is_regular_file(at("outside/keep/deep")));

  // A link given as the top path is removed itself.
  create_symlink(at("outside"), at("top-link"), ec);
  EXPECT_EQ(remove_all(at("top-link")), 1u);
  EXPECT_TRUE(is_directory(at("outside/keep")));
}

// On POSIX, deleting an entry needs write permission on the folder holding it, so mode 0555 on
// ro-folder is the obstacle for an ordinary user. The three objects are the file, ro-folder and
// tree.
TEST_F(RemoveAllTest, RemovesReadOnlyFilesAndFolders) {
  write("tree/ro-folder/file");
  ::chmod(at("tree/ro-folder/file").string().c_str(), 0444);
  ::chmod(at("tree/ro-folder").string().c_str(), 0555);
  EXPECT_EQ(remove_all(at("tree")), 3u);
  EXPECT_FALSE(exists(at("tree")));
}

TEST_F(RemoveAllTest, ObjectsRemovedByAnotherThreadDuringTheRemovalAreSkipped) {
  // Makes 40 folders of 25 files: 1000 files, 40 folders and the top, 1041 objects in all.
  for (int folder = 0; folder < 40; ++folder)
    for (int file = 0; file < 25; ++file)
      write("tree/" + std::to_string(folder) + "/" + std::to_string(file));
  std::thread other([&] {
    std::error_code ignored;  // objects the removal under test took first
    // Takes the odd folders from 39 down to 1, leaving the 20 even ones to the removal under test
    // alone.
    for (int folder = 39; folder >= 0; folder -= 2)
      std::filesystem::remove_all(root_.path() / "tree" / std::to_string(folder), ignored);
  });
  std::error_code ec;
  const std::uint64_t count = remove_all(at("tree"), ec);
  // Joined before the checks, so nothing else is still working on the tree when its absence is
  // tested.
  other.join();
  EXPECT_FALSE(ec) << ec.message();
  // The lower bound is 521: twenty even folders at 25 files plus the folder itself, and the top.
  // The upper bound of 1041 is reached if the other thread takes nothing first.
  EXPECT_GE(count, 1u + 20u * 26u);  // at least the folders no one else touched, and the top
  EXPECT_LE(count, 1u + 40u * 26u);
  EXPECT_FALSE(exists(at("tree")));
}

TEST_F(RemoveAllTest, AFailureNamesThePathAndUsesTheWindowsCategory) {
  write("file");
  // A path below a regular file names nothing, like a missing one.
  EXPECT_EQ(remove_all(at("file/child")), 0u);
  // An object that exists but cannot be deleted fails the removal.
  std::error_code ec;
  // The file exists as long as this process does, but procfs does not let it be unlinked.
  EXPECT_EQ(remove_all(path("/proc/self/status"), ec), ~std::uint64_t{0});
  EXPECT_EQ(ec.category(), standins::windows_category());
  try {
    remove_all(path("/proc/self/status"));
    ADD_FAILURE() << "no exception";
  } catch (const filesystem_error& error) {
    // The message is just the function's name; path and code travel separately, and the code
    // equals the one the non-throwing form gave.
    EXPECT_STREQ(error.what(), "norv::filesystem::remove_all");
    EXPECT_EQ(error.path1().string(), "/proc/self/status");
    EXPECT_EQ(error.code(), ec);
  }
}

}  // namespace
}  // namespace norv::filesystem
