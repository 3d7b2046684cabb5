/*
 * Tests the version functions end to end: a side-car is written beside an executable in a
 * temporary root, the block is fetched with the size and copy calls, and values are queried from
 * it. The fixture's block_of and query wrap those calls and check the handle and the lengths on
 * the way. One test covers a good side-car, the other covers missing or malformed ones and a
 * buffer that is too small.
 */
#include "win/version_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standins/utf.h"
#include "testing/temp_system_root.h"
#include "win/last_error.h"

namespace {

// Helpers turn failure into plain values, an empty vector or "(none)", so the tests can compare
// results directly.
class VersionInfo : public testing_support::SystemRootTest {
 protected:
  // The block of `file`, empty when it has none.
  std::vector<unsigned char> block_of(const std::filesystem::path& file) {
    const std::wstring path = *standins::utf::to_wide(file.string());
    // Starts at a nonzero value so that the check below proves the size call resets it, even when
    // there is no block.
    win::DWORD handle = 7;
    const win::DWORD size = win::GetFileVersionInfoSizeW(path.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0) return {};
    std::vector<unsigned char> block(size);
    EXPECT_TRUE(win::GetFileVersionInfoW(path.c_str(), handle, size, block.data()));
    return block;
  }
  // A string of the block, or "(none)".
  static std::string query(const std::vector<unsigned char>& block, const std::wstring& sub_block) {
    void* value = nullptr;
    win::UINT length = 0;
    if (!win::VerQueryValueW(block.data(), sub_block.c_str(), &value, &length)) return "(none)";
    const std::wstring text(static_cast<const wchar_t*>(value));
    // The reported length counts the terminating NUL, so "1.2.3" must report 6.
    EXPECT_EQ(length, text.size() + 1);
    return *standins::utf::to_utf8(text);
  }
};

TEST_F(VersionInfo, SideCarGivesTranslationsAndStrings) {
  const auto exe = root_.write_file("Program Files/App/App.exe", "");
  root_.write_file("Program Files/App/App.exe.versioninfo.json", R"({
    "translations": ["040904e4", "040704B0"],
    "strings": {"040904e4": {"FileDescription": "Norrvale App  ", "ProductVersion": "1.2.3"},
                "040704b0": {"FileDescription": "Anwendung"}}})");
  const auto block = block_of(exe);
  ASSERT_FALSE(block.empty());

  void* translations = nullptr;
  win::UINT bytes = 0;
  ASSERT_TRUE(win::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translations, &bytes));
  // Two translations of two 16-bit words each make 8 bytes; this length is in bytes, unlike that
  // of a string.
  ASSERT_EQ(bytes, 8u);
  const auto* words = static_cast<const std::uint16_t*>(translations);
  EXPECT_EQ(words[0], 0x0409);
  EXPECT_EQ(words[1], 0x04e4);
  EXPECT_EQ(words[2], 0x0407);
  EXPECT_EQ(words[3], 0x04b0);

  // The two trailing blanks must survive, and the upper-case E in the query must match the
  // lower-case table name.
  EXPECT_EQ(query(block, L"\\StringFileInfo\\040904E4\\FileDescription"), "Norrvale App  ");
  EXPECT_EQ(query(block, L"\\stringfileinfo\\040904e4\\productversion"), "1.2.3");
  EXPECT_EQ(query(block, L"\\StringFileInfo\\040704B0\\FileDescription"), "Anwendung");
  // The table exists but lacks this string; there is no fallback to the other table.
  EXPECT_EQ(query(block, L"\\StringFileInfo\\040704B0\\ProductVersion"), "(none)");
  EXPECT_EQ(query(block, L"\\"), "(none)");
}

TEST_F(VersionInfo, NoUsableSideCarMeansNoResource) {
  const auto exe = root_.write_file("App.exe", "");
  // The case without a side-car has to come first, since the later cases write one. The others are
  // unparsable text, a translation without its code page and a string value that is a number.
  const char* side_cars[] = {nullptr, "not json", R"({"translations": ["0409"]})",
                             R"({"strings": {"040904e4": {"FileDescription": 5}}})"};
  for (const char* side_car : side_cars) {
    if (side_car) root_.write_file("App.exe.versioninfo.json", side_car);
    // Clears the error left by the previous round, so the check below sees what this round set.
    win::SetLastError(0);
    EXPECT_TRUE(block_of(exe).empty()) << (side_car ? side_car : "(no side-car)");
    EXPECT_EQ(win::GetLastError(), win::ERROR_RESOURCE_DATA_NOT_FOUND);
  }
  // A block too small for the resource.
  root_.write_file("App.exe.versioninfo.json", R"({"translations": ["040904e4"]})");
  // One translation makes a block of 16 + 4 = 20 bytes, which cannot fit into 4.
  unsigned char small[4];
  EXPECT_FALSE(
      win::GetFileVersionInfoW(standins::utf::to_wide(exe.string())->c_str(), 0, sizeof small, small));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
