/*
 * Tests expansion in a temporary root whose current account is expected to be alice, and then the
 * size rules of the Win32 call. Variables set here belong to the whole process, so each test
 * unsets its own at the end.
 */
#include "win/environment_strings.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "standins/utf.h"
#include "testing/temp_system_root.h"
#include "win/last_error.h"

namespace {

class EnvironmentStrings : public testing_support::SystemRootTest {
 protected:
  std::wstring in_root(const std::string& relative) {
    return *standins::utf::to_wide((root_ / relative).string());
  }
};

// The cases also pin down what stays literal: unknown names, a lone percent sign, an empty pair,
// and a closing sign that must not open a second reference.
TEST_F(EnvironmentStrings, ExpandsWindowsVariablesOverTheProcessEnvironment) {
  setenv("NORV_TEST_VARIABLE", "from-process", 1);
  setenv("ProgramFiles", "/not/the/root", 1);  // the Windows view wins
  const struct {
    std::wstring source;
    std::wstring expected;
  } cases[] = {
      {L"%ProgramFiles%\\App\\app.exe", in_root("Program Files") + L"\\App\\app.exe"},
      {L"%programfiles(X86)%", in_root("Program Files (x86)")},
      {L"%SystemRoot%/System32", in_root("Windows") + L"/System32"},
      {L"%LOCALAPPDATA%|%APPDATA%",
       in_root("Users/alice/AppData/Local") + L"|" + in_root("Users/alice/AppData/Roaming")},
      {L"%TEMP%", in_root("Users/alice/AppData/Local/Temp")},
      {L"%USERNAME%@%norv_test_variable%", L"alice@from-process"},
      {L"%NoSuchVariable%\\x", L"%NoSuchVariable%\\x"},
      {L"100%", L"100%"},
      {L"%%", L"%%"},
      {L"a%NoSuch%USERNAME%", L"a%NoSuch%USERNAME%"},
      {L"", L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(standins::expand_environment_strings(c.source), c.expected)
        << *standins::utf::to_utf8(c.source);
  unsetenv("NORV_TEST_VARIABLE");
  unsetenv("ProgramFiles");
}

TEST_F(EnvironmentStrings, SizesCountUtf16UnitsWithTheNul) {
  setenv("NORV_WIDE", "\xF0\x9F\x98\x80", 1);  // one character above U+FFFF: two UTF-16 units
  wchar_t buffer[8];
  // One unit for the letter, two for the wide character and one for the NUL make 4.
  EXPECT_EQ(win::ExpandEnvironmentStringsW(L"a%NORV_WIDE%", nullptr, 0), 4u);
  // Three is one short, so only the needed size comes back.
  EXPECT_EQ(win::ExpandEnvironmentStringsW(L"a%NORV_WIDE%", buffer, 3), 4u);
  // Four is an exact fit by the count, though only three wchar_t are written.
  EXPECT_EQ(win::ExpandEnvironmentStringsW(L"a%NORV_WIDE%", buffer, 4), 4u);
  EXPECT_EQ(std::wstring(buffer), std::wstring(L"a") + wchar_t(0x1F600));
  EXPECT_EQ(win::ExpandEnvironmentStringsW(nullptr, buffer, 8), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  unsetenv("NORV_WIDE");
}

}  // namespace
