/*
 * Checks that the shell folder and temp path calls answer with locations under a temporary system
 * root, in the profile of whichever account is current. The fixture's helper turns an id into
 * UTF-8 text, which the tests compare with paths built from the root. The later tests cover when a
 * folder is created, how buffers are sized and which mode new folders get.
 */
#include "win/known_folders.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "standins/utf.h"
#include "testing/folder_modes.h"
#include "testing/temp_system_root.h"
#include "win/last_error.h"

namespace {

class KnownFolders : public testing_support::SystemRootTest {
 protected:
  std::string known(win::REFKNOWNFOLDERID id, win::DWORD flags = 0) {
    wchar_t* path = nullptr;
    const auto hr = win::SHGetKnownFolderPath(id, flags, nullptr, &path);
    // A non-fatal check, as gtest's ASSERT macros can't be used in a function that returns a
    // value; a null path then becomes "".
    EXPECT_EQ(hr, win::S_OK);
    std::string result = path ? *standins::utf::to_utf8(path) : "";
    win::CoTaskMemFree(path);
    return result;
  }
  std::string in_root(const std::string& relative) { return (root_ / relative).string(); }
};

TEST_F(KnownFolders, MapToFoldersOfTheRootForTheCurrentAccount) {
  const std::pair<win::KNOWNFOLDERID, std::string> cases[] = {
      {win::FOLDERID_ProgramFiles, "Program Files"},
      {win::FOLDERID_ProgramFilesX86, "Program Files (x86)"},
      {win::FOLDERID_ProgramData, "ProgramData"},
      {win::FOLDERID_System, "Windows/System32"},
      {win::FOLDERID_Desktop, "Users/alice/Desktop"},
      {win::FOLDERID_RoamingAppData, "Users/alice/AppData/Roaming"},
      {win::FOLDERID_LocalAppData, "Users/alice/AppData/Local"},
  };
  for (const auto& [id, relative] : cases) EXPECT_EQ(known(id), in_root(relative)) << relative;

  setenv("NORV_IDENTITY", "SYSTEM", 1);
  EXPECT_EQ(known(win::FOLDERID_Profile), in_root("Windows/System32/config/systemprofile"));
  // The environment belongs to the whole process, so a leftover value would change the account for
  // later tests.
  unsetenv("NORV_IDENTITY");
}

TEST_F(KnownFolders, CreateFlagMakesTheFolder) {
  const auto documents = known(win::FOLDERID_Documents);
  // The plain lookup above must only name the folder, or the create flag would prove nothing.
  EXPECT_FALSE(std::filesystem::exists(documents));
  EXPECT_EQ(known(win::FOLDERID_Documents, win::KF_FLAG_CREATE), documents);
  EXPECT_TRUE(std::filesystem::is_directory(documents));
}

TEST_F(KnownFolders, CsidlItemListsGivePathsOfAtMostMaxPath) {
  win::PIDLIST_ABSOLUTE list = nullptr;
  ASSERT_EQ(win::SHGetSpecialFolderLocation(nullptr, win::CSIDL_PERSONAL, &list), win::S_OK);
  wchar_t buffer[win::MAX_PATH];
  ASSERT_TRUE(win::SHGetPathFromIDListW(list, buffer));
  win::CoTaskMemFree(list);
  EXPECT_EQ(*standins::utf::to_utf8(buffer), in_root("Users/alice/Documents"));
  EXPECT_EQ(win::SHGetSpecialFolderLocation(nullptr, 0x7777, &list), win::E_INVALIDARG);
  // The list freed above left a stale pointer here, so this shows that the failing call overwrites
  // it with null.
  EXPECT_EQ(list, nullptr);
}

TEST_F(KnownFolders, TempPathIsTheAccountsOwnAndProbesItsSize) {
  const win::DWORD needed = win::GetTempPathW(0, nullptr);
  ASSERT_GT(needed, 1u);
  std::wstring buffer(needed, L'\0');
  // The probe counts the terminator and a successful call doesn't, hence one less.
  EXPECT_EQ(win::GetTempPathW(needed, buffer.data()), needed - 1);
  buffer.resize(needed - 1);
  EXPECT_EQ(*standins::utf::to_utf8(buffer), in_root("Users/alice/AppData/Local/Temp") + "/");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "Users/alice/AppData/Local/Temp"));
}

// Folders made for an account get the layout's mode, not the umask's.
TEST_F(KnownFolders, FoldersMadeForAnAccountGetTheLayoutsMode) {
  const testing_support::ScopedUmask open_umask(0);
  // Starts without a profile, so that every folder checked below is newly made while the umask
  // masks nothing.
  std::filesystem::remove_all(root_ / "Users/alice");
  wchar_t buffer[win::MAX_PATH];
  ASSERT_GT(win::GetTempPathW(win::MAX_PATH, buffer), 0u);
  known(win::FOLDERID_Documents, win::KF_FLAG_CREATE);
  for (const char* made : {"Users/alice", "Users/alice/AppData", "Users/alice/AppData/Local",
                           "Users/alice/AppData/Local/Temp", "Users/alice/Documents"})
    EXPECT_EQ(testing_support::mode_bits(root_ / made), 0755) << made;
}

}  // namespace
