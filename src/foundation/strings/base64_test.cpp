/*
 * Checks Decode and ErrorMessage through tables of inputs and expected outcomes. Each test first
 * confirms which alternative the result holds, because std::get on the other one would throw.
 */
#include "foundation/strings/base64.h"

#include <gtest/gtest.h>

namespace {

namespace base64 = utils::encoding::base64;
using base64::DecodeError;

TEST(Base64, DecodesStandardAlphabet) {
  // Expected values are std::string so that the three NUL bytes of "AAAA" are compared by length.
  // "+/+/" has the values 62, 63, 62, 63, whose 24 bits split into fb, ff, bf.
  const std::pair<const char*, std::string> cases[] = {
      {"QQ", "A"},  // padded to four characters first
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"", ""},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& [text, bytes] : cases) {
    const auto result = base64::Decode(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << text;
    EXPECT_EQ(std::get<std::string>(result), bytes) << text;
  }
}

TEST(Base64, ReportsEachFailure) {
  // Covers the errors Decode can return. InvalidLength is absent because the input is padded
  // before decoding.
  const std::pair<const char*, DecodeError> cases[] = {
      {"=AAA", DecodeError::PaddingInFirstTwo},
      {"A=AA", DecodeError::PaddingInFirstTwo},
      {"Q$==", DecodeError::InvalidFirstTwo},
      {"QQ$=", DecodeError::InvalidThird},
      {"QUJ$", DecodeError::InvalidFourth},
      {"QQ==QUJD", DecodeError::PaddingInMiddle},
      {"QUI=QUJD", DecodeError::PaddingInMiddle},
  };
  for (const auto& [text, error] : cases) {
    const auto result = base64::Decode(text);
    ASSERT_TRUE(std::holds_alternative<DecodeError>(result)) << text;
    EXPECT_EQ(std::get<DecodeError>(result), error) << text;
  }
}

TEST(Base64, ErrorMessages) {
  EXPECT_EQ(base64::ErrorMessage(DecodeError::InvalidLength),
            "Invalid base64 sequence: length is not a multiple of 4.");
  EXPECT_EQ(base64::ErrorMessage(DecodeError::PaddingInMiddle),
            "Invalid padding: padding characters in the middle.");
  // 42 matches no enumerator, so this reaches the fallback after the switch.
  EXPECT_EQ(base64::ErrorMessage(static_cast<DecodeError>(42)), "Unknown error");
}

}  // namespace
