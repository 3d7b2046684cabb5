#include "foundation_io/file/sha256_string.h"

#include <regex>

#include <gtest/gtest.h>

namespace norv::util::file {
namespace {

TEST(Sha256StringTest, KnownDigestsKeepLeadingZeros) {
  EXPECT_EQ(sha256_string(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The second digest byte of "abc" is 0x78 and the eighth 0x01: its leading zero stays.
  EXPECT_EQ(sha256_string("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_string(std::string("\0\xFF", 2)).size(), 64u);
  EXPECT_TRUE(std::regex_match(sha256_string(std::string(100000, 'x')), std::regex("[0-9a-f]{64}")));
}

}  // namespace
}  // namespace norv::util::file
