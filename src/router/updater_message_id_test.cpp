/*
 * Pins down which texts are accepted as ids, and that ids drawn by several threads at once never
 * repeat.
 */
#include "router/updater_message_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace norv::router {
namespace {

TEST(UpdaterMessageId, ReadsOnlyPlainDecimalTextWithin64Bits) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  // The cases sit on both sides of each bound: the largest 64-bit value and the one after it, then
  // the value 1 padded to 20 digits, which is read, and to 21, which is refused for its length
  // alone. The text with an embedded NUL is built with an explicit length, as a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"1", 1},
      {"12", 12},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"00000000000000000001", 1},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"+12", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"000000000000000000001", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_updater_message_id(c.text), c.id) << "text: \"" << c.text << "\"";
  }
}

TEST(UpdaterMessageId, IdsAreUniqueAndIncreasingAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own inner vector, and the outer one is never resized, so no
    // lock is needed.
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kPerThread; ++i) seen[t].push_back(next_updater_message_id());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& ids : seen) {
    // Within one thread ids must rise, but gaps are fine because other threads draw in between.
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  // The set drops duplicates, so it reaches 4 * 1000 = 4000 only if no id was handed out twice.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
  EXPECT_GE(*all.begin(), 1u);
  // Holds because all threads have been joined and nothing else draws an id in the meantime.
  EXPECT_EQ(next_updater_message_id(), *all.rbegin() + 1);
}

}  // namespace
}  // namespace norv::router
