// The file operations under the stand-in fault points: a rename refused because a file is in use,
// writes to a full volume and a removal of a file another process holds. Each gives the error the
// real failure gives and leaves what it did not get to untouched.

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/private_folder.h"
#include "standins/faults.h"
#include "standins/windows_error.h"
#include "testing/temp_system_root.h"

namespace norv::filesystem {
namespace {

namespace faults = standins::faults;

// Drives the file operations against a temporary root while chosen fault points are armed, and
// checks both the reported error and what is left on disk. A test first lays out its files, then
// arms a point with a path pattern, so that only operations on matching paths fail. The value that
// arm returns is kept in a local for as long as the fault is wanted. Where an operation has a
// throwing and an error-code form, both are run against the same armed fault.
class FileOperationFaults : public testing_support::SystemRootTest {
 protected:
  path at(const std::string& relative) const { return path((root_ / relative).string()); }
};

TEST_F(FileOperationFaults, ARenameOfAFileInUseFailsWithTheSharingViolation) {
  root_.write_file("a.temp", "new");
  root_.write_file("a.json", "old");
  const auto in_use = faults::arm(faults::file_rename, {.match = "*/a.json"});  // the target is held
  try {
    rename(at("a.temp"), at("a.json"));
    // Without this line a call that throws nothing would skip the handler and its checks, and the
    // test would pass.
    ADD_FAILURE() << "the rename went through";
  } catch (const filesystem_error& error) {
    EXPECT_EQ(error.code(), standins::make_windows_error(32));
    EXPECT_EQ(error.path1(), at("a.temp"));
    EXPECT_EQ(error.path2(), at("a.json"));
  }
  std::error_code ec;
  // The error-code form can repeat the same move only because the refused one left a.temp in
  // place.
  rename(at("a.temp"), at("a.json"), ec);
  EXPECT_EQ(ec, standins::make_windows_error(32));
  EXPECT_EQ(root_.read_file("a.json"), "old");
  EXPECT_EQ(root_.read_file("a.temp"), "new");

  rename(at("a.temp"), at("b.json"), ec);  // names the match leaves out move as usual
  // ec still held error 32 from the refused move, so this also shows that success clears it.
  EXPECT_FALSE(ec);
  EXPECT_EQ(root_.read_file("b.json"), "new");
}

TEST_F(FileOperationFaults, APrivateFileWriteThatFailsLeavesTheOldFileAndNoPart) {
  struct Failure {
    std::string_view point;
    std::error_code expected;
  };
  // Each pass expects its own point's error, so a fault from the pass before must no longer be in
  // force: a leftover fs_write fault would give no_space_on_device where the fs_sync pass expects
  // io_error.
  for (const auto& failure : {Failure{faults::fs_write, std::make_error_code(std::errc::no_space_on_device)},
                              Failure{faults::fs_sync, std::make_error_code(std::errc::io_error)},
                              Failure{faults::file_rename, standins::make_windows_error(32)}}) {
    SCOPED_TRACE(std::string(failure.point));
    // Starting from an empty folder keeps leftovers of an earlier pass out of the entry count
    // below.
    std::filesystem::remove_all(root_ / "out");
    root_.write_file("out/archive.zip", "old");
    const auto armed = faults::arm(failure.point, {.match = "*/archive.zip"});
    std::error_code ec;
    EXPECT_FALSE(write_private_file(at("out/archive.zip"), "new", ec));
    EXPECT_EQ(ec, failure.expected);
    EXPECT_EQ(root_.read_file("out/archive.zip"), "old");
    // The one entry is archive.zip itself; a part file left behind would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "out"),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// Once the new file stands under its name, a folder that cannot be flushed still fails the write:
// the name might not outlast a power cut.
TEST_F(FileOperationFaults, APrivateFileWriteWhoseFolderCannotBeFlushedFails) {
  root_.write_file("out/archive.zip", "old");
  // The pattern is the folder's own path without a wildcard, so flushing the file inside still
  // succeeds and only the folder's flush fails.
  const auto armed = faults::arm(faults::fs_sync, {.match = (root_ / "out").string()});
  std::error_code ec;
  EXPECT_FALSE(write_private_file(at("out/archive.zip"), "new", ec));
  EXPECT_EQ(ec, std::errc::io_error);
  // A false result therefore does not promise the old content: here the replacement has already
  // happened.
  EXPECT_EQ(root_.read_file("out/archive.zip"), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "out"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(FileOperationFaults, WritesToAFullVolumeFailWithEnospc) {
  root_.write_file("source", "data");
  root_.write_file("kept", "old");
  // Covers out.bin, out.stream, out.copy and out.tree/f, but not source, kept or tree/f, so the
  // inputs can still be written while the fault is armed.
  const auto full = faults::arm(faults::fs_write, {.match = "*/out*"});

  // write_file reports its cause through errno, so clearing it first proves the value comes from
  // this call.
  errno = 0;
  EXPECT_FALSE(write_file(at("out.bin"), std::string("bytes")));
  EXPECT_EQ(errno, ENOSPC);
  std::istringstream input("streamed");
  errno = 0;
  EXPECT_FALSE(write_file(at("out.stream"), input));
  EXPECT_EQ(errno, ENOSPC);

  std::error_code ec;
  copy_file(at("source"), at("out.copy"), copy_options::overwrite_existing, ec);
  EXPECT_EQ(ec, std::errc::no_space_on_device);
  // A copy that fails while writing must not leave a partial target.
  EXPECT_FALSE(std::filesystem::exists(root_ / "out.copy"));
  std::filesystem::create_directories(root_ / "tree");
  root_.write_file("tree/f", "f");
  EXPECT_EQ(copy(at("tree"), at("out.tree"), false), std::errc::no_space_on_device);

  EXPECT_TRUE(write_file(at("kept"), std::string("new")));  // a path the match leaves out
  EXPECT_EQ(root_.read_file("kept"), "new");
  // An explicit error replaces the point's default, ENOSPC; the same path was written successfully
  // just before.
  const auto given = faults::arm(faults::fs_write, {.match = "*/kept", .error = EIO});
  errno = 0;
  EXPECT_FALSE(write_file(at("kept"), std::string("newer")));
  EXPECT_EQ(errno, EIO);
}

TEST_F(FileOperationFaults, RemovalStopsAtAFileAnotherProcessHolds) {
  root_.write_file("tree/a/held.log", "h");
  root_.write_file("tree/a/other", "o");
  const auto held = faults::arm(faults::file_delete, {.match = "*/held.log"});
  try {
    remove_all(at("tree"));
    ADD_FAILURE() << "the removal went through";
  } catch (const filesystem_error& error) {
    EXPECT_EQ(error.code(), standins::make_windows_error(32));
    // The error names the file that blocked the removal, not the tree passed in.
    EXPECT_EQ(error.path1(), at("tree/a/held.log"));
  }
  std::error_code ec;
  // The largest value marks failure, since 0 could be read as a count of removed entries.
  EXPECT_EQ(remove_all(at("tree"), ec), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ec, standins::make_windows_error(32));
  EXPECT_EQ(root_.read_file("tree/a/held.log"), "h");

  // The single removal: the held file stays, a missing one is no failure, others go.
  try {
    remove(at("tree/a/held.log"));
    ADD_FAILURE() << "the removal went through";
  } catch (const filesystem_error& error) {
    EXPECT_EQ(error.code(), standins::make_windows_error(32));
    EXPECT_EQ(error.path1(), at("tree/a/held.log"));
  }
  EXPECT_FALSE(remove(at("tree/a/held.log"), ec));
  EXPECT_EQ(ec, standins::make_windows_error(32));
  EXPECT_EQ(root_.read_file("tree/a/held.log"), "h");
  // This path matches the armed pattern too, yet a missing file gives false with ec cleared of the
  // earlier 32. False alone thus does not mean failure; callers have to look at ec.
  EXPECT_FALSE(remove(at("tree/b/held.log"), ec));
  EXPECT_FALSE(ec);
  root_.write_file("tree/a/free", "f");
  EXPECT_TRUE(remove(at("tree/a/free"), ec));
  EXPECT_FALSE(ec);
  // Armed beside the first fault on the same point; error 5 instead of the default 32 shows that
  // the given code is passed through.
  const auto refused = faults::arm(faults::file_delete, {.match = "*/other2", .error = 5});
  root_.write_file("tree/a/other2", "o");
  EXPECT_FALSE(remove(at("tree/a/other2"), ec));
  EXPECT_EQ(ec, standins::make_windows_error(5));
}

}  // namespace
}  // namespace norv::filesystem
