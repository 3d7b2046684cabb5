#include "win/command_line.h"

#include <gtest/gtest.h>

#include "win/security_identity.h"

namespace {

using Words = std::vector<std::wstring>;

TEST(CommandLineSplit, FollowsTheWindowsRules) {
  struct Case {
    const wchar_t* text;
    Words words;
  } cases[] = {
      // The program: quoted with blanks, its backslashes literal; a quote inside ends it.
      {LR"("C:\Program Files\a b\t.exe" /s)", {LR"(C:\Program Files\a b\t.exe)", L"/s"}},
      {LR"(C:\dir\t.exe a)", {LR"(C:\dir\t.exe)", L"a"}},
      {LR"(C:\a\"b c)", {LR"(C:\a\"b)", L"c"}},
      // Blanks and tabs separate outside quotes; trailing blanks add nothing.
      {L"t a\tb  c \t ", {L"t", L"a", L"b", L"c"}},
      {LR"(t "a b" c)", {L"t", L"a b", L"c"}},
      {L"t a b", {L"t", L"a", L"b"}},
      // 2n backslashes before a quote: n backslashes, and the quote switches quoted mode.
      {LR"(t a\\"b c")", {L"t", LR"(a\b c)"}},
      {LR"(t a\\\\"b c")", {L"t", LR"(a\\b c)"}},
      // 2n+1: n backslashes and a literal quote.
      {LR"(t a\"b)", {L"t", LR"(a"b)"}},
      {LR"(t a\\\"b c)", {L"t", LR"(a\"b)", L"c"}},
      // Backslashes not before a quote are literal.
      {LR"(t C:\a\\b\)", {L"t", LR"(C:\a\\b\)"}},
      // "" inside quotes is a literal quote and quoted mode goes on; a bare "" is empty.
      {LR"(t "a""b c")", {L"t", LR"(a"b c)"}},
      {LR"(t "" x)", {L"t", L"", L"x"}},
      {LR"(t "")", {L"t", L""}},
      // An unclosed quote runs to the end.
      {LR"(t "a b)", {L"t", L"a b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    EXPECT_EQ(standins::split_command_line(c.text), c.words);
  }
}

TEST(CommandLineSplit, CommandLineToArgvWHandsBackOneBlock) {
  int count = 0;
  win::LPWSTR* words = win::CommandLineToArgvW(LR"("C:\x y\t.exe" "a b" c)", &count);
  ASSERT_NE(words, nullptr);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(words[0], LR"(C:\x y\t.exe)");
  EXPECT_STREQ(words[1], L"a b");
  EXPECT_STREQ(words[2], L"c");
  EXPECT_EQ(words[3], nullptr);
  win::LocalFree(words);

  words = win::CommandLineToArgvW(L"", &count);  // the running program alone
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_NE(std::wstring(words[0]).find(L"standins_win_tests"), std::wstring::npos);
  win::LocalFree(words);
}

}  // namespace
