#include "foundation/strings/format.h"

#include <clocale>
#include <string>

#include <gtest/gtest.h>

namespace {

using utils::string::Format;

TEST(Format, FormatsNarrowAndWideArguments) {
  EXPECT_EQ(Format("%s=%d", "count", 42), "count=42");
  EXPECT_EQ(Format("%ls", L"\u00e9"), "\xC3\xA9");
  EXPECT_EQ(Format("%S|%ls", L"\u4e2d", L"\U0001F600"), "\xE4\xB8\xAD|\xF0\x9F\x98\x80");
  EXPECT_EQ(Format("%s", "\xC3\xA9 bytes as they are \xFF"), "\xC3\xA9 bytes as they are \xFF");
}

TEST(Format, WideArgumentsAreUtf8WhateverTheGlobalLocale) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(Format("[%ls]", L"caf\u00e9"), "[caf\xC3\xA9]");
  std::setlocale(LC_ALL, previous.c_str());
}

TEST(Format, EmptyAndFailedFormattingGiveEmptyText) {
  EXPECT_EQ(Format("%s", ""), "");
  // A lone surrogate cannot be encoded: the formatting error gives an empty result.
  const wchar_t lone_surrogate[] = {static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(Format("x%lsy", lone_surrogate), "");
}

TEST(Format, LongTextsAreFormattedWhole) {
  for (std::size_t size : {510u, 511u, 512u, 513u, 5000u}) {
    const std::string long_text(size, 'x');
    EXPECT_EQ(Format("<%s>", long_text.c_str()), "<" + long_text + ">") << size;
  }
  const std::wstring wide(3000, L'\u00e9');
  EXPECT_EQ(Format("%ls", wide.c_str()).size(), 6000u);
}

}  // namespace
