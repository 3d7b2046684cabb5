// Private files and folders on a real file system: the modes of what write_private_file creates.

#include "foundation/filesystem/private_folder.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_system_root.h"

namespace norv::filesystem {
namespace {

class PrivateFiles : public testing_support::SystemRootTest {
 protected:
  // A common umask, so that a folder made with the default mode would be open to others.
  void SetUp() override { saved_umask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_umask_); }

  path at(const std::string& relative) const { return path((root_ / relative).string()); }
  unsigned mode_of(const std::string& relative) const {
    struct stat info {};
    EXPECT_EQ(::lstat((root_ / relative).c_str(), &info), 0) << relative;
    return info.st_mode & 07777;
  }

 private:
  mode_t saved_umask_ = 022;
};

TEST_F(PrivateFiles, FoldersAWriteCreatesArePrivateAndThoseThatExistKeepTheirMode) {
  std::filesystem::create_directories(root_ / "shared");
  ::chmod((root_ / "shared").c_str(), 0755);

  std::error_code ec;
  ASSERT_TRUE(write_private_file(at("shared/new/deeper/archive.zip"), "bytes", ec)) << ec.message();
  EXPECT_EQ(root_.read_file("shared/new/deeper/archive.zip"), "bytes");
  EXPECT_EQ(mode_of("shared/new/deeper/archive.zip"), 0600u);
  EXPECT_EQ(mode_of("shared/new/deeper"), 0700u);
  EXPECT_EQ(mode_of("shared/new"), 0700u);
  EXPECT_EQ(mode_of("shared"), 0755u);

  // A second write goes into the folders as they are, and leaves nothing beside its file.
  ASSERT_TRUE(write_private_file(at("shared/new/deeper/archive.zip"), "more bytes", ec)) << ec.message();
  EXPECT_EQ(root_.read_file("shared/new/deeper/archive.zip"), "more bytes");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "shared/new/deeper"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(PrivateFiles, AFileWhereAFolderShouldBeFailsTheWrite) {
  root_.write_file("plain", "a file");
  std::error_code ec;
  EXPECT_FALSE(write_private_file(at("plain/inner/archive.zip"), "bytes", ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_EQ(root_.read_file("plain"), "a file");
}

}  // namespace
}  // namespace norv::filesystem
