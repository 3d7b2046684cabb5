/*
 * Tests the format rewriting by itself, then whole formatted strings, where a wrong argument size
 * or character width would show in the text. Refused formats are checked to print nothing at all.
 */
#include "win/wide_printf.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

using win::rewrite_ms_wide_format;
using win::swprintf_ms;

TEST(WidePrintf, RewritesMicrosoftConversionsToGlibcSpelling) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"%s and %ls and %ws", L"%ls and %ls and %ls"},
      {L"%c%wc%lc", L"%lc%lc%lc"},
      {L"%S %hs %C %hc", L"%s %s %c %c"},
      {L"%ld %lu %lx %08lX", L"%d %u %x %08X"},
      {L"%I64d %I64u %I64x %I32d %Id %Iu", L"%lld %llu %llx %d %zd %zu"},
      {L"%-10s|%.*s|%5.2f|100%%", L"%-10ls|%.*ls|%5.2f|100%%"},
      {L"%p", L"%016zX"},
      {L"plain", L"plain"},
  };
  for (const auto& [ms, glibc] : cases) {
    const auto rewritten = rewrite_ms_wide_format(ms);
    // Stops before an empty optional would be dereferenced below.
    ASSERT_TRUE(rewritten) << ms;
    EXPECT_EQ(*rewritten, glibc);
  }
  EXPECT_FALSE(rewrite_ms_wide_format(L"%n"));
  EXPECT_FALSE(rewrite_ms_wide_format(L"trailing %"));
  EXPECT_FALSE(rewrite_ms_wide_format(L"%q"));
}

TEST(WidePrintf, FormatsTheInstallerTexts) {
  EXPECT_EQ(swprintf_ms(L"GetIncomingPluginVersion: strLine=[%ls]\n", L"PlugInVersion=1.2"),
            L"GetIncomingPluginVersion: strLine=[PlugInVersion=1.2]\n");
  EXPECT_EQ(swprintf_ms(L"key %s name %s returned %d", L"Software\\K", L"Add\u00efn", 1),
            L"key Software\\K name Add\u00efn returned 1");
  // %S takes narrow bytes and decodes C3 A9 as UTF-8, while %s takes a wide string; both give the
  // same character.
  EXPECT_EQ(swprintf_ms(L"narrow %S wide %s", "\xC3\xA9", L"\u00e9"), L"narrow \u00e9 wide \u00e9");
  EXPECT_EQ(swprintf_ms(L"%c%C", L'\u00e9', 'x'), L"\u00e9x");
  // 1 << 40 does not fit in 32 bits, so the second number comes out right only if %I64u reads a
  // 64-bit argument.
  EXPECT_EQ(swprintf_ms(L"0x%08lX %I64u", 0x800700B7u, static_cast<std::uint64_t>(1) << 40),
            L"0x800700B7 1099511627776");
  EXPECT_EQ(swprintf_ms(L"%p", reinterpret_cast<void*>(0xABCDEF)), L"0000000000ABCDEF");
}

TEST(WidePrintf, EmptyResultsForEmptyOrRefusedFormats) {
  EXPECT_EQ(swprintf_ms(L""), L"");
  EXPECT_EQ(swprintf_ms(L"%s", L""), L"");
  int count = 0;
  // The whole format is refused before printing starts, so neither `abc` appears nor `count` is
  // written.
  EXPECT_EQ(swprintf_ms(L"abc%n", &count), L"");
  EXPECT_EQ(count, 0);
  // Long enough to show that the output buffer grows with the text.
  const std::wstring long_text(5000, L'x');
  EXPECT_EQ(swprintf_ms(L"%s!", long_text.c_str()), long_text + L"!");
}

}  // namespace
