/*
 * Pins down the Windows-style conversion calls by return value and by the last error they leave,
 * then the UTF-16 helpers of standins::utf on their own. The expected counts rest on a wchar_t
 * that holds a whole code point, so a character outside the 16-bit range is one wide element but
 * two UTF-16 units.
 */
#include "win/text_conversion.h"

#include <string>

#include <gtest/gtest.h>

#include "standins/utf.h"
#include "win/last_error.h"

namespace {

TEST(TextConversion, ProbesThenConverts) {
  const char* text = "h\xC3\xA9";
  // A null buffer of size 0 only asks for the room needed: `h` is one byte and the next character
  // two, so 3 bytes give 2 wide characters.
  EXPECT_EQ(win::MultiByteToWideChar(win::CP_UTF8, win::MB_ERR_INVALID_CHARS, text, 3, nullptr, 0), 2);
  wchar_t out[4] = {};
  EXPECT_EQ(win::MultiByteToWideChar(win::CP_UTF8, win::MB_ERR_INVALID_CHARS, text, 3, out, 4), 2);
  EXPECT_EQ(std::wstring(out, 2), L"h\u00e9");
  // -1: NUL-terminated, and the NUL is converted and counted.
  EXPECT_EQ(win::MultiByteToWideChar(win::CP_ACP, 0, text, -1, out, 4), 3);
  EXPECT_EQ(out[2], L'\0');
}

TEST(TextConversion, FailuresSetTheirLastError) {
  struct Case {
    const char* name;
    win::UINT code_page;
    const char* input;
    int length, output_size;
    win::DWORD error;
  };
  wchar_t out[2];
  const Case cases[] = {
      {"other code page", 1252, "a", 1, 2, 87},
      {"empty input", win::CP_UTF8, "", 0, 2, 87},
      {"invalid utf-8", win::CP_UTF8, "\xC0\xAF", 2, 2, 1113},
      {"short buffer", win::CP_UTF8, "abc", 3, 2, 122},
      {"null input", win::CP_UTF8, nullptr, 3, 2, 87},
  };
  for (const auto& c : cases) {
    // Cleared each time, so that an error left by the preceding case cannot satisfy the check.
    win::SetLastError(0);
    EXPECT_EQ(win::MultiByteToWideChar(c.code_page, 8, c.input, c.length, out, c.output_size), 0) << c.name;
    EXPECT_EQ(win::GetLastError(), c.error) << c.name;
  }
  const wchar_t surrogate[] = {static_cast<wchar_t>(0xDFFF), 0};
  char narrow[8];
  EXPECT_EQ(win::WideCharToMultiByte(win::CP_UTF8, 0x480, surrogate, 1, narrow, 8, nullptr, nullptr), 0);
  EXPECT_EQ(win::GetLastError(), 1113u);
}

TEST(Utf16, CountsAndConvertsSurrogatePairs) {
  const std::wstring text = L"a\U0001F600";
  EXPECT_EQ(standins::utf::utf16_units(text), 3u);
  const auto utf16 = standins::utf::to_utf16(text);
  ASSERT_TRUE(utf16);
  EXPECT_EQ(*utf16, u"a\U0001F600");
  EXPECT_EQ(standins::utf::from_utf16(*utf16), text);
  const auto bytes = standins::utf::to_utf16le(*utf16);
  // 0x1F600 becomes the units D83D DE00, stored low byte first as 3D D8 00 DE. The explicit length
  // 6 keeps the embedded zero bytes, at which a plain literal would end.
  EXPECT_EQ(bytes, std::string("a\0\x3D\xD8\x00\xDE", 6));
  EXPECT_EQ(standins::utf::from_utf16le(bytes), utf16);
  EXPECT_FALSE(standins::utf::from_utf16le("abc"));
  EXPECT_FALSE(standins::utf::from_utf16(u"\xD800x"));  // unpaired high surrogate
  EXPECT_FALSE(standins::utf::from_utf16(std::u16string(1, u'\xDC00')));
}

}  // namespace
