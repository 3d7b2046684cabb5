// Folder security from SDDL: the default descriptor on a tree, text that cannot be applied, and
// folders created with a descriptor.

#include "platform_security/folder_security.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "win/security.h"

namespace norv::util::platform::win_security {
namespace {

namespace fs = std::filesystem;

// The simulated security calls show a descriptor's effect as permission bits, which mode reads.
// Full access for the administrators with read and execute for users appears as 0755 on a folder.
class FolderSecurityTest : public testing_support::SystemRootTest {
 protected:
  static fs::perms mode(const fs::path& path) { return fs::status(path).permissions(); }
};

TEST_F(FolderSecurityTest, SecuringAnExistingTreeGivesItTheDefaultDescriptor) {
  const fs::path data = root_ / "ProgramData/Updater";
  root_.write_file("ProgramData/Updater/state/x.json", "{}");
  // Starts the file with bits the default descriptor would not give, so the 0644 checked below
  // must come from the reset.
  fs::permissions(data / "state/x.json", fs::perms(0666));
  ASSERT_TRUE(secure_existing_folder(data.string()));
  EXPECT_EQ(mode(data), fs::perms(0755));
  EXPECT_EQ(mode(data / "state"), fs::perms(0755));
  EXPECT_EQ(mode(data / "state/x.json"), fs::perms(0644));
  // S-1-5-32-544 is the built-in administrators group, written BA in SDDL. Checking it on the
  // deepest file shows that the owner reached the whole tree, not just its top.
  EXPECT_EQ(standins::security::record_of((data / "state/x.json").string())->owner, "S-1-5-32-544");
}

TEST_F(FolderSecurityTest, TextThatCannotBeAppliedChangesNothingAndSaysWhy) {
  const fs::path folder = root_ / "ProgramData/Kept";
  fs::create_directories(folder);
  // 0700 differs from the 0755 of the default descriptor, so a change made by mistake would be
  // visible at the end.
  fs::permissions(folder, fs::perms(0700));
  const std::string path = folder.string();
  // The first text converts but has no DACL, so it fails a step later than the others and with
  // code 0. The second breaks off inside an entry (87, invalid parameter), and the third names an
  // unknown account XY (1332, no such account mapping).
  const struct {
    const wchar_t* sddl;
    std::string expected;
  } cases[] = {
      {L"O:BAG:BA", "Cannot apply security with ssdl. Failed during extracting security info from descriptor!Object: " +
                        path + ". Error code: 0. SSDL: 'O:BAG:BA'. Dacl present: 0\n"},
      {L"O:BAD:(A;;FA;;", "Cannot apply security with ssdl. Invalid SSDL! Object: '" + path +
                              "'. Error code: 87. SSDL: 'O:BAD:(A;;FA;;'\n"},
      {L"D:(A;;FA;;;XY)", "Cannot apply security with ssdl. Invalid SSDL! Object: '" + path +
                              "'. Error code: 1332. SSDL: 'D:(A;;FA;;;XY)'\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a message from an earlier one cannot satisfy the check.
    testing_support::LogCapture log;
    EXPECT_FALSE(apply_sddl_security(folder.wstring(), c.sddl));
    EXPECT_TRUE(log.contains(spdlog::level::err, c.expected)) << c.expected;
  }
  EXPECT_EQ(mode(folder), fs::perms(0700));
  // No record at all shows that not even the owner or group was set by the text that converted.
  EXPECT_FALSE(standins::security::record_of(path));
}

TEST_F(FolderSecurityTest, CreatingAFolderWithTheDescriptorNeedsANewNameAndItsParent) {
  const fs::path folder = root_ / "ProgramData/Secured";
  std::error_code error;
  ASSERT_TRUE(create_secured_folder(folder.string(), &error));
  EXPECT_EQ(error.value(), 0);
  EXPECT_EQ(mode(folder), fs::perms(0755));
  const auto record = standins::security::record_of(folder.string());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->group, "S-1-5-32-544");

  // An existing folder keeps its security.
  ASSERT_TRUE(apply_sddl_security(folder.wstring(), L"O:SYG:SYD:P(A;OICI;FA;;;SY)"));
  // The folder now belongs to SYSTEM alone, so a second creation that replaced its security would
  // show up as 0755 and the administrators as owner.
  testing_support::LogCapture log;
  EXPECT_FALSE(create_secured_folder(folder.string(), &error));
  // The variable still held 0 from the first call, so 183 (already exists) proves that a failure
  // overwrites it.
  EXPECT_EQ(error.value(), 183);
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "Cannot create folder with ssdl. Folder: " + folder.string() + ". Error code: 183\n"));
  // S-1-5-18 is the SYSTEM account, set just before the refused creation.
  EXPECT_EQ(standins::security::record_of(folder.string())->owner, "S-1-5-18");
  EXPECT_EQ(mode(folder), fs::perms(0700));

  // The parent "none" does not exist, and creation makes just the last element of a path. The same
  // case through the UTF-8 form gives error 3, path not found.
  EXPECT_FALSE(create_folder_with_sddl((root_ / "ProgramData/none/child").wstring(), kDefaultSddl));
  EXPECT_TRUE(log.contains_prefix(spdlog::level::err, "Cannot create folder with ssdl. Folder: "));
  EXPECT_FALSE(create_secured_folder((root_ / "ProgramData/none/child").string(), &error));
  EXPECT_EQ(error.value(), 3);
}

}  // namespace
}  // namespace norv::util::platform::win_security
