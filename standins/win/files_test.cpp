/*
 * Tests opening files and folders by handle, reading their attributes and renaming them through
 * the handle, all under a temporary root folder. The fixture turns paths under that root into the
 * wide strings the win calls take, so each test can use short relative names. Files and links are
 * set up and checked through the root helper and std::filesystem, which keeps the expected state
 * independent of the calls under test. Failure checks read the last error right after the failing
 * call, since a later call may replace it.
 */
#include "win/files.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_system_root.h"
#include "win/last_error.h"

namespace {

using testing_support::SystemRootTest;

class FileHandleTest : public SystemRootTest {
 protected:
  std::wstring wide(const std::string& relative) const {
    const std::string text = (root_.path() / relative).string();
    return std::wstring(text.begin(), text.end());  // the roots are ASCII
  }
  win::HANDLE open(const std::string& relative, win::DWORD flags) const {
    return win::CreateFileW(wide(relative).c_str(), win::DELETE, 7, nullptr, win::OPEN_EXISTING, flags,
                            nullptr);
  }
  // Builds the variable-length rename request by hand: the name follows the fixed fields in one
  // buffer, and FileNameLength counts bytes, not characters, with no terminator included. With a
  // 4-byte wchar_t, a 10-character target gives a length of 40.
  bool rename(win::HANDLE handle, const std::string& to, bool replace) const {
    const std::wstring target = wide(to);
    std::string buffer(offsetof(win::FILE_RENAME_INFO, FileName) + target.size() * sizeof(wchar_t), '\0');
    auto* request = reinterpret_cast<win::FILE_RENAME_INFO*>(buffer.data());
    request->ReplaceIfExists = replace;
    request->FileNameLength = static_cast<win::DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(request->FileName, target.data(), request->FileNameLength);
    return win::SetFileInformationByHandle(handle, win::FileRenameInfo, request,
                                           static_cast<win::DWORD>(buffer.size())) == win::TRUE;
  }
};

TEST_F(FileHandleTest, AttributesOfFilesFoldersAndLinks) {
  root_.write_file("d/f.txt", "abc");
  std::filesystem::create_directory_symlink(root_ / "d", root_ / "folder-link");
  std::filesystem::create_symlink(root_ / "d/f.txt", root_ / "file-link");
  struct Case {
    const char* name;
    win::DWORD flags;
    win::DWORD attributes;
  };
  // The file link appears twice because the flag decides what is opened: without
  // FILE_FLAG_OPEN_REPARSE_POINT the attributes are those of the target, with it those of the link
  // itself.
  const Case cases[] = {
      {"d/f.txt", 0, win::FILE_ATTRIBUTE_NORMAL},
      {"d", win::FILE_FLAG_BACKUP_SEMANTICS, win::FILE_ATTRIBUTE_DIRECTORY},
      {"file-link", 0, win::FILE_ATTRIBUTE_NORMAL},
      {"file-link", win::FILE_FLAG_OPEN_REPARSE_POINT, win::FILE_ATTRIBUTE_REPARSE_POINT},
      {"folder-link", win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_BACKUP_SEMANTICS,
       win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_DIRECTORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    const win::HANDLE handle = open(c.name, c.flags);
    ASSERT_NE(handle, win::INVALID_HANDLE_VALUE);
    win::BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(win::GetFileInformationByHandle(handle, &info));
    EXPECT_EQ(info.dwFileAttributes, c.attributes);
    EXPECT_TRUE(win::CloseHandle(handle));
  }
  std::filesystem::permissions(root_ / "d/f.txt", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  const win::HANDLE handle = open("d/f.txt", 0);
  win::BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(win::GetFileInformationByHandle(handle, &info));
  EXPECT_EQ(info.dwFileAttributes, win::FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(info.nFileSizeLow, 3u);
  win::CloseHandle(handle);
}

TEST_F(FileHandleTest, OpenFailures) {
  EXPECT_EQ(open("missing", 0), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  // Here the parent folder is missing, not just the last name, and that has its own error code.
  EXPECT_EQ(open("no-folder/missing", 0), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PATH_NOT_FOUND);
  // A folder needs backup semantics.
  EXPECT_EQ(open("ProgramData", 0), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  // The handle table numbers its entries from 4 in steps of 4, so 0x1234 (4660) is not handed out
  // before the 1165th.
  EXPECT_FALSE(win::CloseHandle(reinterpret_cast<win::HANDLE>(0x1234)));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST_F(FileHandleTest, RenameByHandleKeepsOrReplacesAnExistingTarget) {
  root_.write_file("a", "A");
  root_.write_file("b", "B");
  win::HANDLE handle = open("a", win::FILE_FLAG_OPEN_REPARSE_POINT);
  ASSERT_NE(handle, win::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(rename(handle, "b", false));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(root_.read_file("b"), "B");
  // The refused attempt leaves the handle usable, so the same one is tried again with replacement
  // allowed.
  EXPECT_TRUE(rename(handle, "b", true));
  EXPECT_EQ(root_.read_file("b"), "A");
  EXPECT_FALSE(std::filesystem::exists(root_ / "a"));
  win::CloseHandle(handle);

  // A link is moved itself, not its target.
  std::filesystem::create_symlink(root_ / "b", root_ / "link");
  handle = open("link", win::FILE_FLAG_OPEN_REPARSE_POINT);
  EXPECT_TRUE(rename(handle, "moved-link", false));
  EXPECT_TRUE(std::filesystem::is_symlink(root_ / "moved-link"));
  EXPECT_EQ(root_.read_file("b"), "A");
  win::CloseHandle(handle);
}

TEST_F(FileHandleTest, RenameRefusesWhenTheNameNoLongerNamesTheOpenedObject) {
  root_.write_file("a", "A");
  const win::HANDLE handle = open("a", 0);
  // The handle stays with the first file while its old path goes to a new one. A rename that went
  // by the path alone would move the planted file.
  std::filesystem::rename(root_ / "a", root_ / "elsewhere");
  root_.write_file("a", "planted");
  EXPECT_FALSE(rename(handle, "target", false));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(root_ / "target"));
  win::CloseHandle(handle);
}

}  // namespace
