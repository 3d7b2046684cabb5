/*
 * Makes 1000 UUIDs on four threads and checks the form of each text and that no two are equal.
 */
#include "foundation_logged/uuid/generate_uuid.h"

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(GenerateUuid, GivesLowerCaseVersionFourTextFromManyThreads) {
  // The third group starts with the version, 4; the fourth with 8, 9, a or b, whose top two bits
  // are the variant, 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // Sized before the threads start, so each can fill its own list without a lock.
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 250; ++i) list.push_back(norv::util::generate_uuid());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : made) {
    for (const auto& text : list) {
      EXPECT_TRUE(std::regex_match(text, form)) << text;
      distinct.insert(text);
    }
  }
  EXPECT_EQ(distinct.size(), 1000u);
}

}  // namespace
