/*
 * Checks the memory layout of allocated BSTRs, and how empty and null texts are told apart when
 * they are allocated, measured and freed.
 */
#include "win/bstr.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Reads the count straight from the four bytes before the text, so that the layout is checked
// independently of SysStringLen.
std::uint32_t byte_prefix(win::BSTR text) {
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - 4, 4);
  return bytes;
}

TEST(Bstr, HoldsTheByteLengthBeforeAndANulAfterTheText) {
  // The text with an inner NUL needs its explicit length of 3, or it would end after the a.
  // U+1F600 takes a surrogate pair, so the last text has 3 units and a prefix of 6.
  const std::u16string cases[] = {u"", u"D:\\Logs", std::u16string(u"a\0b", 3), u"\u00e9\U0001F600"};
  for (const auto& text : cases) {
    win::BSTR copy = win::SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(win::SysStringLen(copy), text.size());
    EXPECT_EQ(byte_prefix(copy), text.size() * 2);
    EXPECT_EQ(std::u16string(copy, text.size()), text);
    EXPECT_EQ(copy[text.size()], u'\0');
    win::SysFreeString(copy);
  }
}

TEST(Bstr, CopiesUpToTheTerminatorAndAcceptsNull) {
  win::BSTR copy = win::SysAllocString(u"US");
  EXPECT_EQ(std::u16string(copy), u"US");
  EXPECT_EQ(win::SysStringLen(copy), 2u);
  win::SysFreeString(copy);

  win::BSTR empty = win::SysAllocString(u"");
  ASSERT_NE(empty, nullptr);  // an empty text is allocated, not null
  EXPECT_EQ(win::SysStringLen(empty), 0u);
  win::SysFreeString(empty);

  EXPECT_EQ(win::SysAllocString(nullptr), nullptr);
  EXPECT_EQ(win::SysStringLen(nullptr), 0u);
  win::SysFreeString(nullptr);

  // A null text with a length gives that many zero units, not a null result.
  win::BSTR zeros = win::SysAllocStringLen(nullptr, 3);
  EXPECT_EQ(std::u16string(zeros, 3), std::u16string(3, u'\0'));
  win::SysFreeString(zeros);
}

}  // namespace
