// Security descriptors: the SDDL subset, the records and modes they leave on a tree, and
// folders created with a descriptor.

#include "win/security.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_system_root.h"
#include "win/last_error.h"

namespace {

namespace fs = std::filesystem;

// Owner and group are BA; SY and BA get full access and BU a narrower mask. The tests expect this
// DACL to show as mode 0755 on folders and 0644 on files.
constexpr const wchar_t* kDefault = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Runs each test in its own system root and holds the two helpers that apply a descriptor and read
// back the resulting mode.
class Security : public testing_support::SystemRootTest {
 protected:
  // Uses symlink_status so that a link is judged by itself and not by its target.
  static fs::perms mode(const fs::path& path) { return fs::symlink_status(path).permissions(); }

  // Applies `sddl` to the tree at `path` as the product does: owner, group, protected DACL.
  static win::DWORD reset_tree(const fs::path& path, const wchar_t* sddl) {
    win::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, win::SDDL_REVISION_1, &descriptor, nullptr))
      return win::GetLastError();
    win::BOOL present = 0, defaulted = 0;
    win::PACL dacl = nullptr;
    win::PSID owner = nullptr, group = nullptr;
    // The getters hand out pointers to the owner, group and DACL within the descriptor, so it has
    // to stay allocated until the reset has returned.
    win::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    win::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    win::GetSecurityDescriptorGroup(descriptor, &group, &defaulted);
    // The outcome is the return value, with 0 for success, so reset_tree gives conversion and
    // reset failures back in the same form.
    const win::DWORD result = win::TreeResetNamedSecurityInfoW(
        path.wstring().c_str(), win::SE_FILE_OBJECT, 0x80000007, owner, group, dacl, nullptr, win::FALSE, nullptr,
        win::ProgressInvokeNever, nullptr);
    win::LocalFree(descriptor);
    return result;
  }
};

TEST_F(Security, TextOutsideTheSubsetIsRefusedWithItsError) {
  // An expected error of 0 means the text is accepted. A well-formed text with an unknown
  // two-letter account gives ERROR_NONE_MAPPED, while broken syntax, unknown flags or rights and a
  // repeated owner give ERROR_INVALID_PARAMETER. "O:S-1-x" belongs to the second kind, because it
  // starts as a numeric SID.
  const std::pair<const wchar_t*, win::DWORD> cases[] = {
      {kDefault, 0},
      {L"O:S-1-5-32-544D:(D;CI;0x2;;;WD)(A;;GRGX;;;AU)", 0},
      {L"O:BA", 0},
      {L"O:BAG:BAD:P(A;OICI;FA;;;ZZ)", win::ERROR_NONE_MAPPED},
      {L"O:QQ", win::ERROR_NONE_MAPPED},
      {L"O:BAG:BAD:P(A;OICI;FA;;;SY", win::ERROR_INVALID_PARAMETER},
      {L"O:BAG:BAD:P(X;OICI;FA;;;SY)", win::ERROR_INVALID_PARAMETER},
      {L"D:(A;XX;FA;;;SY)", win::ERROR_INVALID_PARAMETER},
      {L"D:(A;;FZ;;;SY)", win::ERROR_INVALID_PARAMETER},
      {L"D:(A;;0x12g;;;SY)", win::ERROR_INVALID_PARAMETER},
      {L"D:(A;;FA;guid;;SY)", win::ERROR_INVALID_PARAMETER},
      {L"S:(AU;;FA;;;WD)", win::ERROR_INVALID_PARAMETER},
      {L"O:BAO:SY", win::ERROR_INVALID_PARAMETER},
      {L"nonsense", win::ERROR_INVALID_PARAMETER},
      {L"O:S-1-x", win::ERROR_INVALID_PARAMETER},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(text)));
    win::PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool ok = win::ConvertStringSecurityDescriptorToSecurityDescriptorW(text, 1, &descriptor, nullptr);
    EXPECT_EQ(ok, error == 0);
    if (!ok) {
      // The last error is read only after a refusal, since a successful call need not reset it.
      EXPECT_EQ(win::GetLastError(), error);
    }
    win::LocalFree(descriptor);
  }
}

TEST_F(Security, ATreeResetGivesEveryElementTheNewRecordAndItsModes) {
  const fs::path top = root_ / "ProgramData/Updater";
  root_.write_file("ProgramData/Updater/a.txt", "a");
  root_.write_file("ProgramData/Updater/sub/b.txt", "b");
  fs::create_symlink("/etc/hostname", top / "sub/link");
  // An explicit entry below the top does not survive the reset.
  ASSERT_EQ(reset_tree(top / "sub", L"O:BUD:(A;;FA;;;WD)"), 0u);
  // Confirms that the entry for everyone took effect first; otherwise the later checks that it is
  // gone would prove nothing.
  ASSERT_EQ(mode(top / "sub"), fs::perms(0777));

  ASSERT_EQ(reset_tree(top, kDefault), 0u);
  EXPECT_EQ(mode(top), fs::perms(0755));
  EXPECT_EQ(mode(top / "sub"), fs::perms(0755));
  // The same DACL leaves files without the execute bits that folders get: 0644 against 0755.
  EXPECT_EQ(mode(top / "a.txt"), fs::perms(0644));
  EXPECT_EQ(mode(top / "sub/b.txt"), fs::perms(0644));
  EXPECT_TRUE(fs::is_symlink(top / "sub/link"));  // not followed

  const auto top_record = standins::security::record_of(top.string());
  ASSERT_TRUE(top_record);
  EXPECT_EQ(top_record->owner, "S-1-5-32-544");
  EXPECT_EQ(top_record->group, "S-1-5-32-544");
  // The record holds a normal form: aliases become full SIDs and FA becomes 0x1f01ff, while the
  // order of the entries and the P flag are kept.
  EXPECT_EQ(top_record->dacl,
            "D:P(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)(A;OICI;0x1200a9;;;S-1-5-32-545)");
  for (const char* below : {"sub", "a.txt", "sub/b.txt"}) {
    SCOPED_TRACE(below);
    const auto record = standins::security::record_of((top / below).string());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->owner, "S-1-5-32-544");
    // Both spellings of the everyone SID are searched for, so the check does not depend on the
    // form the record uses.
    EXPECT_EQ(record->dacl.find("WD"), std::string::npos);
    EXPECT_EQ(record->dacl.find("S-1-1-0"), std::string::npos);  // the explicit entry is gone
    // Every entry below the top is inherited.
    std::size_t entries = 0, inherited = 0;
    // Each round finds the next "(A;" and the increment moves past its start, so the same entry is
    // not counted twice.
    for (std::size_t at = 0; (at = record->dacl.find("(A;", at)) != std::string::npos; ++at) {
      ++entries;
      // Cuts out the entry up to the semicolon after its flags. For "(A;OICIID;0x1f01ff" the
      // search from at + 3 stops behind "OICIID", so "ID" is looked for in the flags alone and not
      // in the SID.
      if (record->dacl.substr(at, record->dacl.find(';', at + 3) - at).find("ID") != std::string::npos) ++inherited;
    }
    // The count is fixed at three as well, because an empty DACL would otherwise pass the
    // comparison below with 0 equal to 0.
    EXPECT_EQ(entries, 3u);
    EXPECT_EQ(inherited, entries) << record->dacl;
  }
  // This is the target of the link made above; a record here would mean that the reset had
  // followed the link out of the tree.
  EXPECT_FALSE(standins::security::record_of("/etc/hostname"));
}

TEST_F(Security, CreateDirectoryMakesTheLastElementWithTheDescriptor) {
  win::PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptorW(kDefault, 1, &descriptor, nullptr));
  // Holds only a pointer to the descriptor, which therefore must outlive both later calls that use
  // these attributes and is freed at the end.
  win::SECURITY_ATTRIBUTES attributes{sizeof(win::SECURITY_ATTRIBUTES), descriptor, win::FALSE};
  const fs::path folder = root_ / "ProgramData/Made";
  ASSERT_TRUE(win::CreateDirectoryW(folder.wstring().c_str(), &attributes));
  EXPECT_EQ(mode(folder), fs::perms(0755));
  EXPECT_EQ(standins::security::record_of(folder.string())->owner, "S-1-5-32-544");
  // A file made later inside finds the folder's record upwards.
  root_.write_file("ProgramData/Made/later.txt", "x");
  // The file was written without a descriptor, so the owner found must come from the folder above
  // it.
  EXPECT_EQ(standins::security::nearest_record((folder / "later.txt").string())->owner, "S-1-5-32-544");

  EXPECT_FALSE(win::CreateDirectoryW(folder.wstring().c_str(), &attributes));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  // The parent does not exist either, and the call must fail rather than create the whole chain.
  // The error differs from that of an existing folder, so callers can tell the two apart.
  EXPECT_FALSE(win::CreateDirectoryW((root_ / "ProgramData/missing/child").wstring().c_str(), &attributes));
  EXPECT_EQ(win::GetLastError(), win::ERROR_PATH_NOT_FOUND);
  win::LocalFree(descriptor);
}

}  // namespace
