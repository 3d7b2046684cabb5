// Secured temporary folders: the name model, owner-only folders with their DACL, and names
// someone else took first.

#include "platform_security/secured_temp_folder.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/filesystem/operations.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::util::platform::win_security {
namespace {

namespace fs = std::filesystem;

bool is_name_model(const std::string& name) {
  // Five groups of four digits and four dashes make 24 characters; the dashes stand at indexes 4,
  // 9, 14 and 19, where i % 5 is 4.
  if (name.size() != 24) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i % 5 == 4 ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

class SecuredTempFolderTest : public testing_support::SystemRootTest {};

TEST_F(SecuredTempFolderTest, HandsOutANewOwnerOnlyFolderWithItsThreeEntries) {
  const auto made = CreateRandomSecuredTempDir();
  ASSERT_TRUE(made);
  const fs::path folder(*made);
  EXPECT_EQ(folder.parent_path(), fs::path(norv::filesystem::temp_directory_path().wstring()));
  EXPECT_TRUE(is_name_model(folder.filename().string())) << folder;
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(folder));
  const auto record = standins::security::record_of(folder.string());
  ASSERT_TRUE(record);
  // P marks the DACL as protected from inheritance, and OICI shows that files and subfolders
  // inherit each entry. The order is that of CreateAccessEntries.
  EXPECT_EQ(record->dacl, "D:P(A;OICI;0x10000000;;;S-1-5-18)(A;OICI;0x10000000;;;S-1-5-32-544)(A;OICI;0xa0000000;;;S-1-1-0)");
  // A second call must draw another name while the first folder still stands.
  EXPECT_NE(*CreateRandomSecuredTempDir(), *made);
}

TEST_F(SecuredTempFolderTest, AFolderPlantedUnderTheNextNameIsNeverHandedOut) {
  const fs::path parent = root_ / "Windows/Temp";
  fs::create_directories(parent / "aaaa-aaaa-aaaa-aaaa-aaaa");  // planted, empty
  // This planted folder has content, so the test also notices if a taken name were cleaned up like
  // a failed candidate.
  root_.write_file("Windows/Temp/bbbb-bbbb-bbbb-bbbb-bbbb/inside", "planted");
  std::vector<std::string> names = {"aaaa-aaaa-aaaa-aaaa-aaaa", "bbbb-bbbb-bbbb-bbbb-bbbb", "cccc-cccc-cccc-cccc-cccc"};
  std::size_t next = 0;
  testing_support::LogCapture log;
  // The first two names fail in mkdir and the third succeeds, which gives the two retry lines
  // expected below. A fourth call would read past the end of the list.
  const auto made = CreateRandomSecuredTempDir(norv::filesystem::path(parent.string()), [&] { return names[next++]; });
  ASSERT_TRUE(made);
  EXPECT_EQ(fs::path(*made), parent / "cccc-cccc-cccc-cccc-cccc");
  EXPECT_EQ(log.matching("(Will retry)").size(), 2u);
  EXPECT_EQ(root_.read_file("Windows/Temp/bbbb-bbbb-bbbb-bbbb-bbbb/inside"), "planted");
  // No security record may exist for the planted folder: the loop moves on before SecureDirectory
  // is reached.
  EXPECT_FALSE(standins::security::record_of((parent / "aaaa-aaaa-aaaa-aaaa-aaaa").string()));

  // Every name taken: ten attempts, then no folder.
  testing_support::LogCapture failing;
  // The callback repeats one taken name, so every attempt fails in mkdir and the loop runs to its
  // limit.
  EXPECT_FALSE(CreateRandomSecuredTempDir(norv::filesystem::path(parent.string()), [] { return std::string("aaaa-aaaa-aaaa-aaaa-aaaa"); }));
  EXPECT_EQ(failing.matching("(Will retry)").size(), 10u);
}

TEST_F(SecuredTempFolderTest, TheAclBuildingBlocksRefuseWhatTheyCannotHold) {
  // Nine sub-authorities are one more than a SID can hold here.
  EXPECT_THROW(CreateSid(win::SECURITY_NT_AUTHORITY, {1, 2, 3, 4, 5, 6, 7, 8, 9}), std::runtime_error);
  const auto entries = CreateAccessEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].access_mask, 0xA0000000u);
  EXPECT_NE(CreateAcl(entries), nullptr);
  // A missing folder makes SecureDirectory return false; the exception thrown inside does not
  // reach the caller.
  EXPECT_FALSE(SecureDirectory((root_ / "no-such-folder").wstring()));
}

}  // namespace
}  // namespace norv::util::platform::win_security
