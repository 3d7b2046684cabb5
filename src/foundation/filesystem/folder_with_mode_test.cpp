// Folders made with an exact mode on a real file system, under umasks that would widen or narrow
// a plain mkdir's.

#include "foundation/filesystem/folder_with_mode.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_system_root.h"

namespace norv::filesystem {
namespace {

// The umask belongs to the whole process, so each test saves it and puts it back; otherwise a
// case's value would leak into later tests. Tests name objects relative to root_, which at and
// mode_of turn into full paths.
class FolderWithMode : public testing_support::SystemRootTest {
 protected:
  void SetUp() override { saved_umask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_umask_); }

  path at(const std::string& relative) const { return path((root_ / relative).string()); }
  // Uses lstat, so a link would report its own bits, not its target's. The mask keeps the set-id
  // and sticky bits with the permissions and drops the file type; a failed lstat records a test
  // failure and yields 0.
  unsigned mode_of(const std::string& relative) const {
    struct stat info {};
    EXPECT_EQ(::lstat((root_ / relative).c_str(), &info), 0) << relative;
    return info.st_mode & 07777;
  }

 private:
  mode_t saved_umask_ = 022;
};

TEST_F(FolderWithMode, EveryFolderMadeHasTheModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    perms mode;
  };
  // A plain mkdir asking for 0755 under umask 0077 would give 0755 & ~0077 = 0700, and one asking
  // for 0777 under 0000 would stay at 0777; both differ from the 0755 expected.
  const Case cases[] = {
      {0000, static_cast<perms>(0755)}, {0077, static_cast<perms>(0755)}, {0002, static_cast<perms>(0755)},
      {0000, static_cast<perms>(0700)}, {0022, static_cast<perms>(0700)},
  };
  // Its mode, 0750, matches neither mode in the table, so a call that reset this parent would be
  // noticed.
  std::filesystem::create_directories(root_ / "existing");
  ::chmod((root_ / "existing").c_str(), 0750);
  int n = 0;
  for (const Case& c : cases) {
    const unsigned mode = static_cast<unsigned>(c.mode);
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << ", mode " << mode);
    ::umask(c.umask);
    const std::string top = "existing/tree" + std::to_string(n++);

    std::error_code ec;
    ASSERT_TRUE(create_directories_with_mode(at(top + "/a/b"), c.mode, ec)) << ec.message();
    EXPECT_EQ(mode_of(top), mode);
    EXPECT_EQ(mode_of(top + "/a"), mode);
    EXPECT_EQ(mode_of(top + "/a/b"), mode);
    EXPECT_EQ(mode_of("existing"), 0750u) << "a folder that was there keeps its mode";
    // Unlike std::filesystem::create_directories, which returns false when it made nothing, this
    // call must return true for a folder already there.
    EXPECT_TRUE(create_directories_with_mode(at(top + "/a/b"), c.mode, ec)) << "already there";

    const unique_fd made = make_folder_with_mode(at(top + "/single"), c.mode, ec);
    ASSERT_TRUE(made.valid()) << ec.message();
    EXPECT_EQ(mode_of(top + "/single"), mode);
    struct stat opened {
    }, named{};
    ASSERT_EQ(::fstat(made.get(), &opened), 0);
    ASSERT_EQ(::lstat((root_ / top / "single").c_str(), &named), 0);
    EXPECT_EQ(opened.st_ino, named.st_ino) << "the descriptor is the folder made";
  }
}

TEST_F(FolderWithMode, WhatStandsAtTheNameIsLeftAlone) {
  std::filesystem::create_directories(root_ / "host/folder");
  ::chmod((root_ / "host/folder").c_str(), 0777);
  root_.write_file("host/file", "a file");
  // Nothing is made at elsewhere, so a call that followed the link and created its target would
  // show in the last check.
  std::filesystem::create_directory_symlink(root_ / "elsewhere", root_ / "host/link");
  const perms mode = static_cast<perms>(0700);

  struct Case {
    const char* name;
    std::errc make_error;    // make_folder_with_mode
    std::errc create_error;  // create_directories_with_mode (0: succeeds)
  };
  const Case cases[] = {
      {"host/folder", std::errc::file_exists, std::errc{}},
      {"host/file", std::errc::file_exists, std::errc::not_a_directory},
      {"host/link", std::errc::file_exists, std::errc::not_a_directory},  // dangling
      {"host/file/below", std::errc::not_a_directory, std::errc::not_a_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    EXPECT_FALSE(make_folder_with_mode(at(c.name), mode, ec).valid());
    EXPECT_EQ(ec, c.make_error) << ec.message();
    // errc{} is the zero value, so one field gives both the expected result and whether ec is
    // compared.
    EXPECT_EQ(create_directories_with_mode(at(c.name), mode, ec), c.create_error == std::errc{});
    if (c.create_error != std::errc{}) {
      EXPECT_EQ(ec, c.create_error) << ec.message();
    }
  }
  EXPECT_EQ(mode_of("host/folder"), 0777u);
  EXPECT_EQ(root_.read_file("host/file"), "a file");
  EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere"));
}

}  // namespace
}  // namespace norv::filesystem
