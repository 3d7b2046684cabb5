/*
 * Runs installer::fix_folder_permissions on real folders under a test root and checks its result,
 * its log lines and what is left on disk, in place in the first test and with recreate in the
 * second.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "installer/installer.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::installer {
namespace {

class FolderPermissionsTest : public testing_support::SystemRootTest {
 protected:
  testing_support::LogCapture log_;
};

TEST_F(FolderPermissionsTest, InPlaceRefusesAMissingFolderAndALinkAndSecuresARealOne) {
  const std::string refused =
      "Cannot fix updater folder on update! It doesn't exist or it is a symlink/junction";
  const auto target = root_.write_file("Elsewhere/keep.txt", "kept").parent_path();
  const auto link = root_ / "ProgramData/Link";
  std::filesystem::create_directory_symlink(target, link);

  EXPECT_FALSE(installer::fix_folder_permissions((root_ / "ProgramData/Missing").string(), false));
  EXPECT_FALSE(installer::fix_folder_permissions(link.string(), false));
  // The missing folder and the link share one message, so two matches show that both calls stopped
  // at that first check and not at a later one.
  EXPECT_EQ(log_.matching(refused).size(), 2u);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::status(root_ / "ProgramData").permissions() & std::filesystem::perms::all);

  const auto real = root_.write_file("ProgramData/Real/file.txt", "x").parent_path();
  // Starting from 0700 makes the 0755 below the work of the call: full access for the owner, read
  // and execute for the rest.
  std::filesystem::permissions(real, std::filesystem::perms(0700));
  EXPECT_TRUE(installer::fix_folder_permissions(real.string(), false));
  EXPECT_EQ(std::filesystem::status(real).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  EXPECT_TRUE(std::filesystem::exists(real / "file.txt"));
}

TEST_F(FolderPermissionsTest, RecreatingAMissingFolderWarnsWithZeroAndCreatesIt) {
  const auto folder = root_ / "ProgramData/NorvCorvidaPlus";
  // With the folder gone, the call's own removal counts 0 without an error, hence the warning with
  // Err: 0, which does not stop the folder from being created.
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(installer::fix_folder_permissions(folder.string(), true));
  EXPECT_TRUE(log_.contains(spdlog::level::warn,
                            "Nothing is removed during fixing updater folder permissions. Err: 0"));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

}  // namespace
}  // namespace norv::installer
