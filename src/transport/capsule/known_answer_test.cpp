// The capsule maker against two vectors that do not come from our code: the bytes and SHA-256 of
// a first-form and a second-form capsule. The committed files under
// testing/capsule_fixture/known_answers are those bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/capsule_fixture/capsule_fixture.h"

namespace {

namespace fixture = testing_support::capsule_fixture;

std::string committed(const std::string& name) {
  const auto path = std::filesystem::path(fixture::keys_folder()).parent_path() / "capsule_fixture" /
                    "known_answers" / name;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(KnownAnswerCapsules, FirstForm) {
  const std::string capsule = fixture::make_capsule(fixture::known_answer_first_form());
  const std::string expected = std::string("\x10\x01\x17\x20\x27\x00\x00\x00", 8) +
                               R"({"files":[{"name":"a.txt","mode":420}]})" +
                               std::string("\x02\x00\x00\x00", 4) + "hi";
  EXPECT_EQ(capsule, expected);
  EXPECT_EQ(capsule.size(), 53u);
  EXPECT_EQ(fixture::sha256_hex(capsule), "6be758261535aeac3c7379291491256954fa107d04583db58bec1313b1893d85");
  EXPECT_EQ(committed("first_form.capsule"), capsule);
}

TEST(KnownAnswerCapsules, SecondForm) {
  const std::string capsule = fixture::make_capsule(fixture::known_answer_second_form());
  EXPECT_EQ(capsule.size(), 102u);
  EXPECT_EQ(capsule.substr(0, 42),
            std::string("\x06\x05\x21\x20\x22\x00\x00\x00", 8) + R"({"key-id":"k1","header-sha":"hdr"})");
  EXPECT_EQ(fixture::sha256_hex(capsule), "2484c3b26ac1e2b608e7eb3c307ece6e6594d5217310990db30bb090337a10b7");
  EXPECT_EQ(committed("second_form.capsule"), capsule);
}

}  // namespace
