/*
 * Checks conversion between UTF-8 and wide text, both through ToUtf16 and ToUtf8 and through the
 * codecvt facet calls of CodeConverterUtf. Invalid text gives an empty result, just as empty input
 * does, so the tests read the last error to tell them apart: 0 for empty input, 1113 for invalid
 * text, 87 for a null pointer with a length.
 */
#include "foundation/strings/code_converter.h"

#include <string>

#include <gtest/gtest.h>

#include "win/last_error.h"

namespace {

using utils::string::CodeConverterUtf;
using utils::string::ToUtf16;
using utils::string::ToUtf8;

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::wstring wide;  // empty: the UTF-8 text is invalid
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8ToWide : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToWide, ConvertsStrictly) {
  const auto& c = GetParam();
  EXPECT_EQ(ToUtf16(c.utf8), c.wide);
  // An invalid case has no way back: its empty wide text could not reproduce the bad bytes.
  if (!c.wide.empty()) {
    EXPECT_EQ(ToUtf8(c.wide), c.utf8);
  }
}

// Decoded loosely, overlong_slash would give 0x2F, encoded_surrogate 0xD800 and above_max
// 0x110000; strict conversion must refuse all three. The literal "\x80" "a" is split because the
// escape would otherwise take the a as a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToWide,
    ::testing::Values(
        Utf8Case{"ascii", "abc", L"abc"},
        Utf8Case{"two_byte", "\xC3\xA9", L"\u00e9"},
        Utf8Case{"three_byte", "\xE2\x82\xAC", L"\u20ac"},
        Utf8Case{"four_byte", "\xF0\x9F\x98\x80", L"\U0001F600"},
        Utf8Case{"largest", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
        Utf8Case{"lone_ff", "\xFF", L""},
        Utf8Case{"overlong_slash", "\xC0\xAF", L""},
        Utf8Case{"overlong_three", "\xE0\x80\xAF", L""},
        Utf8Case{"encoded_surrogate", "\xED\xA0\x80", L""},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", L""},
        Utf8Case{"truncated", "a\xE2\x82", L""},
        Utf8Case{"stray_continuation", "\x80" "a", L""},
        Utf8Case{"invalid_after_valid", "ok\xC3\x28", L""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodeConverter, FinalNulInsideTheLengthIsDropped) {
  EXPECT_EQ(ToUtf16(std::string("abc\0", 4)), L"abc");
  EXPECT_EQ(ToUtf8(std::wstring(L"abc\0", 4)), "abc");
  // Only a NUL in last place is dropped; one in the middle is kept as a character.
  EXPECT_EQ(ToUtf16(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

TEST(CodeConverter, SurrogatesAndOutOfRangeWideCharactersAreInvalid) {
  // Both ends of the high and low surrogate ranges, then the first value past 0x10FFFF, which
  // needs a wchar_t wider than 16 bits.
  for (wchar_t bad : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDBFF),
                      static_cast<wchar_t>(0xDC00), static_cast<wchar_t>(0xDFFF),
                      static_cast<wchar_t>(0x110000)}) {
    win::SetLastError(0);
    // The valid x in front must not survive: one bad character empties the whole result.
    EXPECT_EQ(ToUtf8(std::wstring(L"x") + bad), "") << static_cast<unsigned>(bad);
    EXPECT_EQ(win::GetLastError(), 1113u);
  }
}

TEST(CodeConverter, LastErrorTellsWhyTheResultIsEmpty) {
  const CodeConverterUtf converter;
  win::SetLastError(99);
  EXPECT_EQ(converter.FromBytes(nullptr, 3), L"");
  EXPECT_EQ(win::GetLastError(), 87u);
  // With 99 set beforehand, the 0 below shows that a successful empty conversion resets the error
  // rather than leaving it alone.
  win::SetLastError(99);
  EXPECT_EQ(converter.FromBytes("", 0), L"");
  EXPECT_EQ(win::GetLastError(), 0u);
  EXPECT_EQ(converter.FromBytes("\xFF", 1), L"");
  EXPECT_EQ(win::GetLastError(), 1113u);
}

TEST(CodeConverter, FacetInConvertsWholeRangeOrReportsPartial) {
  const CodeConverterUtf converter;
  std::mbstate_t state{};
  const std::string input = "h\xC3\xA9llo";
  wchar_t out[8];
  const char* from_next = nullptr;
  wchar_t* to_next = nullptr;

  auto result = converter.in(state, input.data(), input.data() + input.size(), from_next, out, out + 8, to_next);
  EXPECT_EQ(result, std::codecvt_base::ok);
  EXPECT_EQ(from_next, input.data() + input.size());
  EXPECT_EQ(std::wstring(out, to_next), L"h\u00e9llo");

  // Room for two characters is too little for the five in the input; to_next stays at the start,
  // so nothing counts as written.
  result = converter.in(state, input.data(), input.data() + input.size(), from_next, out, out + 2, to_next);
  EXPECT_EQ(result, std::codecvt_base::partial);
  EXPECT_EQ(to_next, out);

  const std::string invalid = "a\xFF";
  result = converter.in(state, invalid.data(), invalid.data() + 2, from_next, out, out + 8, to_next);
  EXPECT_EQ(result, std::codecvt_base::error);
}

TEST(CodeConverter, FacetOutAndBookkeepingOperations) {
  const CodeConverterUtf converter;
  std::mbstate_t state{};
  const std::wstring input = L"\u20ac1";
  char out[8];
  const wchar_t* from_next = nullptr;
  char* to_next = nullptr;
  EXPECT_EQ(converter.out(state, input.data(), input.data() + 2, from_next, out, out + 8, to_next),
            std::codecvt_base::ok);
  EXPECT_EQ(std::string(out, to_next), "\xE2\x82\xAC" "1");

  EXPECT_FALSE(converter.always_noconv());
  EXPECT_EQ(converter.max_length(), 6);
  EXPECT_EQ(converter.encoding(), 0);
  char* unshift_next = nullptr;
  EXPECT_EQ(converter.unshift(state, out, out + 8, unshift_next), std::codecvt_base::noconv);

  const std::string text = "a\xC3\xA9z";
  // The expected lengths count characters, not bytes: the text has four bytes but three
  // characters, and the last argument caps the count.
  EXPECT_EQ(converter.length(state, text.data(), text.data() + text.size(), 10), 3);
  EXPECT_EQ(converter.length(state, text.data(), text.data() + text.size(), 2), 2);
  EXPECT_EQ(converter.length(state, text.data(), text.data() + text.size(), 0), 0);
}

}  // namespace
