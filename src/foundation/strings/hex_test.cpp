/*
 * Checks decoding, rejection and encoding of hexadecimal text, ending with a round trip from bytes
 * to digits and back.
 */
#include "foundation/strings/hex.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using utils::string::BytesToHex;
using utils::string::HexToBytes;

TEST(Hex, DecodesBothCases) {
  EXPECT_EQ(HexToBytes("0aFf"), std::string("\x0a\xff", 2));
  EXPECT_EQ(HexToBytes(""), "");
  EXPECT_EQ(HexToBytes("00"), std::string(1, '\0'));
}

TEST(Hex, RejectsBadInputWithItsMessage) {
  // The bad character stands first in the low and then in the high digit; the last row shows that
  // a blank is not skipped.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "hex_string has an odd number of digits!"},
      {"0g", "Not a hexadecimal digit!"},
      {"g0", "Not a hexadecimal digit!"},
      {" 0", "Not a hexadecimal digit!"},
  };
  for (const auto& [input, message] : cases) {
    try {
      HexToBytes(input);
      // Without this line an input that is wrongly accepted would pass unnoticed.
      ADD_FAILURE() << "no exception for " << input;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message) << input;
    }
  }
}

TEST(Hex, EncodesZeroFilledInEitherCase) {
  // The length is given because the final zero byte would otherwise end the text.
  const std::string bytes("\x0a\xff\x00", 3);
  EXPECT_EQ(BytesToHex(bytes, false), "0aff00");
  EXPECT_EQ(BytesToHex(bytes, true), "0AFF00");
  EXPECT_EQ(HexToBytes(BytesToHex(bytes, true)), bytes);
}

}  // namespace
