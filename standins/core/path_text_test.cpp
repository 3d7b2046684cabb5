#include "standins/path_text.h"

#include <cctype>

#include <gtest/gtest.h>

#include "testing/temp_system_root.h"
#include "win/last_error.h"

namespace {

using standins::path::from_windows;
using standins::path::resolve_case;

class PathText : public testing_support::SystemRootTest {
 protected:
  std::string in_root(const std::string& relative) const { return root_.path().string() + relative; }
};

TEST_F(PathText, ConvertsWindowsTextIntoTheRoot) {
  root_.write_file("Program Files/Norrvale/App.EXE", "x");
  const std::pair<std::string, std::string> cases[] = {
      // Drive C: in any case, with and without a separator after the colon.
      {"C:\\Windows\\System32", in_root("/Windows/System32")},
      {"c:\\windows\\system32", in_root("/Windows/System32")},
      {"C:", in_root("/")},
      {"C:\\", in_root("/")},
      {"C:a", in_root("/a")},
      // Other drives, the long-path prefix, rooted text without a drive.
      {"D:\\data\\x.txt", in_root("/.drives/D/data/x.txt")},
      {"d:/data", in_root("/.drives/D/data")},
      {"\\\\?\\C:\\ProgramData", in_root("/ProgramData")},
      {"\\Users\\Public", in_root("/Users/Public")},
      // Runs of separators collapse; dot elements stay for the callers' own checks.
      {"C:\\\\a//b\\/c", in_root("/a/b/c")},
      {"C:\\a\\..\\b", in_root("/a/../b")},
      {"C:\\ProgramData\\.\\x", in_root("/ProgramData/./x")},
      // A trailing separator is kept once.
      {"C:\\ProgramData\\\\", in_root("/ProgramData/")},
      // Relative and native text.
      {"a\\b", "a/b"},
      {"a\\\\b\\", "a/b/"},
      {"", ""},
      {"/already/native\\text", "/already/native\\text"},
      // Case is resolved against what exists, element by element.
      {"c:\\program files\\norrvale\\app.exe", in_root("/Program Files/Norrvale/App.EXE")},
      {"C:\\PROGRAM FILES\\Norrvale\\missing\\App.exe",
       in_root("/Program Files/Norrvale/missing/App.exe")},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(from_windows(input).string(), expected) << input;
  EXPECT_EQ(from_windows(std::wstring(L"C:\\Program Files")).string(), in_root("/Program Files"));
}

TEST_F(PathText, ConvertingTwiceChangesNothing) {
  const auto once = from_windows("C:\\Users\\Public\\Desktop\\x.lnk");
  EXPECT_EQ(from_windows(once.string()), once);
}

TEST_F(PathText, RefusesNetworkPathsAndInvalidText) {
  for (const std::string input : {"\\\\server\\share\\x", "\\\\?\\UNC\\server\\share",
                                  "\\\\?\\Volume{1}\\x", "C:\\Caf\xE9"}) {
    win::SetLastError(0);
    EXPECT_TRUE(from_windows(input).empty()) << input;
    EXPECT_EQ(win::GetLastError(), win::ERROR_BAD_PATHNAME) << input;
  }
  win::SetLastError(0);
  EXPECT_TRUE(from_windows(std::wstring(1, static_cast<wchar_t>(0xD800))).empty());
  EXPECT_EQ(win::GetLastError(), win::ERROR_BAD_PATHNAME);
}

TEST_F(PathText, ResolveCaseNeverGuessesAndStaysInsideTheRoot) {
  root_.write_file("Apps/Tool.exe", "1");
  root_.write_file("Apps/tool.EXE", "2");
  root_.write_file("Apps/Only.txt", "3");
  root_.write_file("Apps/Café/Ä.txt", "4");
  root_.write_file("Apps/Sub/x.txt", "5");
  root_.write_file("Apps/SUB/x.txt", "6");
  const std::pair<std::string, std::string> cases[] = {
      // Two entries differ only in case: an exact match wins, anything else stays as written.
      {in_root("/apps/Tool.exe"), in_root("/Apps/Tool.exe")},
      {in_root("/apps/TOOL.exe"), in_root("/Apps/TOOL.exe")},
      {in_root("/APPS/only.TXT"), in_root("/Apps/Only.txt")},
      // Two folders differing only in case: the exact one is entered, else the rest stays as written.
      {in_root("/apps/SUB/X.TXT"), in_root("/Apps/SUB/x.txt")},
      {in_root("/apps/sub/X.TXT"), in_root("/Apps/sub/X.TXT")},
      // A missing element, and everything after it, stay as written.
      {in_root("/apps/Missing/ONLY.txt"), in_root("/Apps/Missing/ONLY.txt")},
      // Letters beyond ASCII compare by their lower case too.
      {in_root("/apps/CAFÉ/ä.txt"), in_root("/Apps/Café/Ä.txt")},
      // Outside the root and relative paths are untouched.
      {"/etc/PASSWD", "/etc/PASSWD"},
      {"apps/only.txt", "apps/only.txt"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(resolve_case(input).string(), expected) << input;
  // A sibling whose name merely starts with the root's text is not below the root.
  const std::string sibling = root_.path().string() + "x/APPS";
  EXPECT_EQ(resolve_case(sibling).string(), sibling);
}

TEST_F(PathText, ResolveCaseRecognisesTheRootInAnotherCase) {
  root_.write_file("Program Files/Norrvale/App.EXE", "1");
  std::string lowered = root_.path().string(), raised = lowered;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : raised) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(resolve_case(lowered + "/program files/norrvale/app.exe").string(),
            in_root("/Program Files/Norrvale/App.EXE"));
  EXPECT_EQ(resolve_case(raised + "/PROGRAM FILES").string(), in_root("/Program Files"));
  EXPECT_EQ(resolve_case(lowered).string(), root_.path().string());
  EXPECT_EQ(resolve_case(lowered + "x/apps").string(), lowered + "x/apps");
}

}  // namespace
