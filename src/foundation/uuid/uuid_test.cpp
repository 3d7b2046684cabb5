/*
 * Checks the text form of identifiers in both directions, the exact error messages, the properties
 * of random identifiers, and the separate GUID pattern.
 */
#include "foundation/uuid/uuid.h"

#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using utils::uuid::UuidV4;

TEST(Uuid, ParsesAndPrintsInLowerCase) {
  EXPECT_EQ(UuidV4("00112233-4455-6677-8899-AABBCCDDEEFF").ToString(),
            "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(UuidV4("00112233445566778899aabbccddeeff").ToString(), "00112233-4455-6677-8899-aabbccddeeff");
  // Dashes are skipped wherever they stand.
  EXPECT_EQ(UuidV4("-0011-2233445566778899aabbccddeeff-").ToString(), "00112233-4455-6677-8899-aabbccddeeff");
  // Byte 0 comes from the leftmost pair of digits, so the bytes follow the text from left to
  // right.
  const UuidV4 parsed("00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(parsed.Bytes()[0], 0x00);
  EXPECT_EQ(parsed.Bytes()[3], 0x33);
  EXPECT_EQ(parsed.Bytes()[15], 0xff);
}

TEST(Uuid, RefusesBadTextWithItsMessage) {
  const std::string too_long = "Bad string input for UUID creation: Too long or invalid char";
  const std::string too_short = "Bad string input for UUID creation: Too Short";
  const std::pair<std::string, std::string> cases[] = {
      {"{00112233-4455-6677-8899-aabbccddeeff}", too_long},
      {"00112233-4455-6677-8899-aabbccddeeffa", too_long},  // 33 digits
      {"00112233-4455-6677-8899-aabbccddeeg0", too_long},
      {"00112233 4455-6677-8899-aabbccddeeff", too_long},
      {"00112233-4455-6677-8899-aabbccddeef", too_short},  // 31 digits
      {"", too_short},
      {"----", too_short},
  };
  // A missing exception is recorded without ending the loop, so the remaining cases still run.
  for (const auto& [text, message] : cases) {
    try {
      UuidV4 parsed(text);
      ADD_FAILURE() << "no exception for " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message) << text;
    }
  }
}

TEST(Uuid, RandomOnesAreVersionFourInRfcOrderAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const UuidV4 uuid;
    const std::string text = uuid.ToString();
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), the upper half of byte 6,
    // which holds the version. If Data3 were stored low byte first, the 4 would appear at index 16
    // instead.
    EXPECT_EQ(text[14], '4') << text;
    // Index 19 starts the fourth group. Its top two bits are the variant, binary 10, which leaves
    // only the digits 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_TRUE(std::regex_match(text, utils::uuid::GuidPattern()));
    EXPECT_EQ(UuidV4(text), uuid);
    seen.insert(text);
  }
  // The set drops duplicates, so a repeated identifier would make it smaller than 100.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, GuidPatternAcceptsOptionalBracesInEitherCase) {
  const auto& pattern = utils::uuid::GuidPattern();
  EXPECT_TRUE(std::regex_match("{00112233-4455-6677-8899-AABBCCDDEEFF}", pattern));
  EXPECT_TRUE(std::regex_match("00112233-4455-6677-8899-aabbccddeeff", pattern));
  // The pattern insists on dashes, while the parsing constructor accepts this same text; with
  // braces it is the other way round.
  EXPECT_FALSE(std::regex_match("00112233445566778899aabbccddeeff", pattern));
  EXPECT_FALSE(std::regex_match("00112233-4455-6677-8899-aabbccddeef", pattern));
}

}  // namespace
