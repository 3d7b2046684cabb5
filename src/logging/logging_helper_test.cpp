/*
 * Runs the file operations on real files and links below a temporary root and checks what is left
 * on disk. The fixture redirects the default logger into a recorder, so tests can demand exact
 * messages or complete silence. Archives are read back through the ZIP reader, and once through
 * the external unzip tool as an independent check. The link tests place a file behind the link and
 * verify that its content outlives the operation.
 */
#include "logging/logging_helper.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "logging/test_recording_logger.h"
#include "logging/zip/zip_reader.h"
#include "testing/temp_system_root.h"

namespace norv::logging {
namespace {

namespace stdfs = std::filesystem;

// Offers paths in two forms because archiving and removal take strings while copying takes path
// objects.
class LoggingHelperTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override { log_ = testing::RecordDefaultLogger(); }
  std::string Path(const std::string& relative) const { return (root_ / relative).string(); }
  norv::filesystem::path P(const std::string& relative) const {
    return norv::filesystem::path(root_ / relative);
  }
  std::shared_ptr<testing::RecordingSink> log_;
};

TEST_F(LoggingHelperTest, ArchiveHoldsTheFirstOfEachNameWithSlashSeparators) {
  root_.write_file("one/app.log", "first app");
  root_.write_file("one/sub/a.log", "nested");
  root_.write_file("one/empty.log", "");
  root_.write_file("two/APP.log", "second app");
  root_.write_file("two/other.log", "other");
  root_.write_file("outside/secret.txt", "not a log");
  // The outside file is reachable in two ways: through a file link within an archived folder, and
  // through a linked folder that is itself passed as a source. Neither may bring it into the
  // archive.
  stdfs::create_symlink(root_ / "outside/secret.txt", root_ / "one/linked.log");
  stdfs::create_directory_symlink(root_ / "outside", root_ / "linked-folder");

  const std::string archive = Path("out/logs.zip");
  // The missing folder stands before "two" to show that it does not end the loop: other.log must
  // still be archived.
  ASSERT_TRUE(LoggingHelper::ArchiveLogs({Path("one"), Path("missing"), Path("two"), Path("linked-folder")},
                                         archive));
  zip::ZipReader reader(root_.read_file("out/logs.zip"));
  EXPECT_EQ(reader.ExtractFile("app.log").Value(), "first app");
  EXPECT_EQ(reader.ExtractFile("sub/a.log").Value(), "nested");
  EXPECT_EQ(reader.ExtractFile("other.log").Value(), "other");
  // Each name stands for one rule: a later name differing in case, an empty file, a followed file
  // link, a walked linked folder, and a backslash as separator.
  for (const char* absent : {"APP.log", "empty.log", "linked.log", "secret.txt", "sub\\a.log"})
    EXPECT_FALSE(reader.HasFile(absent).Value()) << absent;

  // unzip sees the folder level too.
  EXPECT_EQ(std::system(("unzip -tq '" + archive + "' > /dev/null").c_str()), 0);
}

TEST_F(LoggingHelperTest, ArchiveOfEmptyFilesIsWrittenWithoutEntries) {
  root_.write_file("logs/empty.log", "");
  ASSERT_TRUE(LoggingHelper::ArchiveLogs({Path("logs")}, Path("logs.zip")));
  // A ZIP without entries consists of its end of central directory record alone, which is 22 bytes
  // long when it has no comment.
  EXPECT_EQ(root_.read_file("logs.zip").size(), 22u);
}

// What stood at the archive's path before: nothing, a file others could read, a link to a file
// of someone else's, a dangling link.
enum class Before { nothing, open_file, link_to_file, dangling_link };

TEST_F(LoggingHelperTest, TheArchiveIsAPrivateFileOfItsOwnWhateverStoodAtItsPath) {
  root_.write_file("logs/app.log", "records");
  // The mask applies to the whole process, so the old value is kept for restoring. Under 022 a
  // file created with default permissions would be 0644; finding 0600 later shows that the mode
  // was set deliberately, not inherited from a strict mask.
  const mode_t previous_mask = ::umask(022);  // the usual mask: new files readable by all
  for (const Before before :
       {Before::nothing, Before::open_file, Before::link_to_file, Before::dangling_link}) {
    SCOPED_TRACE(static_cast<int>(before));
    const stdfs::path archive = root_ / "out/logs.zip";
    // Each round rebuilds the folder, so neither a link nor an archive from the previous case
    // remains.
    stdfs::remove_all(root_ / "out");
    stdfs::create_directories(root_ / "out");
    root_.write_file("victim.txt", "not yours");
    if (before == Before::open_file) {
      root_.write_file("out/logs.zip", "old archive");
      stdfs::permissions(archive, stdfs::perms(0644));
    }
    if (before == Before::link_to_file) stdfs::create_symlink(root_ / "victim.txt", archive);
    if (before == Before::dangling_link) stdfs::create_symlink(root_ / "planted.txt", archive);

    ASSERT_TRUE(LoggingHelper::ArchiveLogs({Path("logs")}, archive.string()));
    // symlink_status looks at the path itself; plain status would follow a surviving link and
    // report its target as a regular file.
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(archive)));
    EXPECT_EQ(stdfs::status(archive).permissions(), stdfs::perms(0600));
    EXPECT_EQ(zip::ZipReader(root_.read_file("out/logs.zip")).ExtractFile("app.log").Value(), "records");
    EXPECT_EQ(root_.read_file("victim.txt"), "not yours");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(stdfs::exists(root_ / "planted.txt"));
    // The sole entry is the archive, so the temporary file written beside it has been renamed away
    // and not left behind.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(root_ / "out"), stdfs::directory_iterator()), 1);
  }
  ::umask(previous_mask);
}

TEST_F(LoggingHelperTest, RemoveAndClearNeverFollowLinks) {
  root_.write_file("target/keep.txt", "keep");
  root_.write_file("folder/file.txt", "x");
  root_.write_file("folder/sub/deep.txt", "x");
  // This link lies inside the folder to be cleared, whereas "junction" below is passed as the
  // folder itself; the two take different branches of ClearFolder.
  stdfs::create_directory_symlink(root_ / "target", root_ / "folder/link-to-target");
  stdfs::create_symlink(root_ / "nowhere", root_ / "dangling");
  stdfs::create_directory_symlink(root_ / "target", root_ / "junction");

  LoggingHelper::ClearFolder(Path("folder"));
  EXPECT_TRUE(stdfs::exists(root_ / "folder"));
  // The nested folder had content, so an empty result also shows that removal is recursive.
  EXPECT_TRUE(stdfs::is_empty(root_ / "folder"));
  EXPECT_EQ(root_.read_file("target/keep.txt"), "keep");

  LoggingHelper::ClearFolder(Path("junction"));  // only the link goes
  EXPECT_FALSE(stdfs::is_symlink(root_ / "junction"));
  EXPECT_EQ(root_.read_file("target/keep.txt"), "keep");

  LoggingHelper::RemoveFSItem(Path("dangling"));
  // is_symlink examines the link itself. exists would be false for a dangling link even if it had
  // not been removed.
  EXPECT_FALSE(stdfs::is_symlink(root_ / "dangling"));
  LoggingHelper::RemoveFSItem(Path("missing"));
  LoggingHelper::ClearFolder(Path("missing"));
  // The log is empty after all the calls above, so missing paths count as nothing to do and the
  // removals reported no error.
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(LoggingHelperTest, CopyFilesToTakesTopLevelFilesAndReplaces) {
  root_.write_file("source/a.log", "new a");
  root_.write_file("source/sub/b.log", "b");
  root_.write_file("destination/a.log", "old a");
  LoggingHelper::CopyFilesTo(P("source"), P("destination"));
  EXPECT_EQ(root_.read_file("destination/a.log"), "new a");
  EXPECT_FALSE(stdfs::exists(root_ / "destination/sub"));
  // Files from sub-folders are not flattened into the destination either.
  EXPECT_FALSE(stdfs::exists(root_ / "destination/b.log"));

  // Three failures follow, and each must give exactly one line: a missing source folder, a missing
  // destination folder and a missing single file.
  LoggingHelper::CopyFilesTo(P("nothing"), P("destination"));
  LoggingHelper::CopyFilesTo(P("source"), P("nothing"));
  LoggingHelper::CopyFileTo(P("source/missing.log"), P("destination/missing.log"));
  const auto lines = log_->Lines();
  // A fatal assertion, because the checks below index three lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "error Source directory " + Path("nothing") + " does not exist or is not a directory");
  EXPECT_EQ(lines[1],
            "error Destination directory " + Path("nothing") + " does not exist or is not a directory");
  // Only the start is compared, since the rest is the system's own wording. Code 2 is ENOENT, the
  // error for a missing file.
  EXPECT_EQ(lines[2].rfind("error Failed to copy file! Error code: (2) ", 0), 0u) << lines[2];
}

// Uses no fixture because the function merely joins lists; none of these folders has to exist.
TEST(MakeFolderListTest, PathsThenExtras) {
  EXPECT_EQ(
      LoggingHelper::MakeFolderList({norv::filesystem::path("/a"), norv::filesystem::path("/b")}, {"/c"}),
      (std::vector<std::string>{"/a", "/b", "/c"}));
}

}  // namespace
}  // namespace norv::logging
