// Deltas made by the xdelta3 program decode to exactly what `xdelta3 -d` makes of them; deltas
// with secondary compression are refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

#include "standins/vcdiff/apply.h"
#include "xdelta_fixture.h"

namespace standins::vcdiff {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::XdeltaScratch;

// A fixed seed gives fixed bytes, because the output of mt19937 is set by the C++ standard. The
// fixtures rely on this when they call it twice with the same size and seed to get equal contents.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

// `base` with `count` edits: overwrites, inserts and deletes of a few bytes at random places.
Bytes edited(Bytes base, int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // The check for an empty base must come before the modulo below, since deletes can use up a
  // short input and rng() % 0 is undefined.
  for (int i = 0; i < count && !base.empty(); ++i) {
    const std::size_t at = rng() % base.size();
    // A piece is 1 to 40 bytes long. The delete case uses only its length.
    const Bytes piece = random_bytes(1 + rng() % 40, rng());
    switch (rng() % 3) {
      case 0:
        // An overwrite is clipped at the end of base, so it never changes the size: at 90 in 100
        // bytes, a piece of 40 copies only 10.
        std::copy_n(piece.begin(), std::min(piece.size(), base.size() - at), base.begin() + at);
        break;
      case 1:
        base.insert(base.begin() + at, piece.begin(), piece.end());
        break;
      default:
        // The end is clipped in the same way, because an erase past end() is undefined.
        base.erase(base.begin() + at, base.begin() + std::min(base.size(), at + piece.size()));
    }
  }
  return base;
}

// Cuts base into whole blocks and joins them in a random order. A remainder shorter than a block
// is dropped, so the result has the size of base only when block divides it, as with 65536 / 4096
// = 16 blocks.
Bytes shuffled_blocks(const Bytes& base, std::size_t block, std::uint32_t seed) {
  std::vector<std::size_t> order(base.size() / block);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  Bytes out;
  for (std::size_t i : order) out.insert(out.end(), base.begin() + i * block, base.begin() + (i + 1) * block);
  return out;
}

Bytes repeated(const std::string& unit, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// One old and new pair to encode. The name becomes part of the gtest name, so it may hold only
// letters, digits and underscores, and extra_options goes to xdelta3 after the options of the test
// parameter.
struct Fixture {
  std::string name;
  Bytes old_bytes, new_bytes;
  std::string extra_options;
};

// Builds the pairs from fixed seeds. Where an edited or shuffled copy is needed, the same
// random_bytes call is repeated or the bytes are shared, so the target really derives from the
// source. With "-W 16384", the 204800 bytes of many_windows need 13 input windows, as 30 edits
// shift the size by at most 1200 bytes.
std::vector<Fixture> fixtures() {
  const Bytes big = random_bytes(200 << 10, 7);
  const Bytes base = random_bytes(30000, 3);
  Bytes appended = base;
  const Bytes tail = random_bytes(5000, 4);
  appended.insert(appended.end(), tail.begin(), tail.end());
  return {
      {"small", text("the quick brown fox jumps over the lazy dog"),
       text("the quick red fox jumped over the lazy dogs"), ""},
      {"empty_target", random_bytes(1000, 1), {}, ""},
      {"empty_source", {}, repeated("source-less text ", 300), ""},
      {"identical", random_bytes(40000, 2), random_bytes(40000, 2), ""},
      {"appended", base, appended, ""},
      {"shuffled", random_bytes(64 << 10, 5), shuffled_blocks(random_bytes(64 << 10, 5), 4096, 6), ""},
      {"larger_than_one_block", big, edited(big, 60, 8), ""},
      {"binary", random_bytes(50000, 9), edited(random_bytes(50000, 9), 200, 10), ""},
      {"repetitive", random_bytes(100, 11), repeated("abc", 20000), ""},
      {"many_windows", big, edited(big, 30, 12), "-W 16384"},
  };
}

class ReferenceDecode : public ::testing::TestWithParam<std::tuple<Fixture, std::string>> {};

TEST_P(ReferenceDecode, MatchesXdelta3) {
  const auto& [fixture, options] = GetParam();
  XdeltaScratch scratch;
  Bytes delta;
  // "-S none" turns secondary compression off, since apply_delta answers such deltas with an
  // unsupported error.
  ASSERT_TRUE(scratch.encode(fixture.old_bytes, fixture.new_bytes,
                             "-S none " + options + " " + fixture.extra_options, delta));
  const Bytes expected = scratch.reference_decode(delta);
  // This checks the xdelta3 round trip before our decoder runs, so a failure here points at the
  // program or the fixture and not at apply_delta.
  ASSERT_EQ(expected, fixture.new_bytes);

  // The maximum is exactly the target size, so a target that just fits must pass; for empty_target
  // that means a maximum of 0.
  const ApplyResult result = apply_delta(fixture.old_bytes, delta, fixture.new_bytes.size());
  EXPECT_EQ(result.error, ErrorCode::none) << result.error_text;
  EXPECT_TRUE(result.target == expected);
}

// Each of the ten fixtures runs twice, once with the default format and once with "-A -n", which
// leaves out the application header and the checksum.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceDecode,
                         ::testing::Combine(::testing::ValuesIn(fixtures()),
                                            ::testing::Values(std::string(), std::string("-A -n"))),
                         [](const auto& info) {
                           // Test names must be unique within the suite, so the option set has to
                           // show in the suffix as well as the fixture in the front part.
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param).empty() ? "_default" : "_no_header_no_checksum");
                         });

using testing::Sample;

// Random bytes, an edited copy of them and the delta `xdelta3 -e <options>` makes between them.
Sample edited_sample(std::size_t size, int edits, std::uint32_t seed, const std::string& options) {
  Sample s{random_bytes(size, seed), {}, {}};
  s.new_bytes = edited(s.old_bytes, edits, seed + 1);
  XdeltaScratch scratch;
  // ADD_FAILURE records the failure but does not stop the test. The delta is then still empty,
  // because encode writes to it only on success.
  if (!scratch.encode(s.old_bytes, s.new_bytes, options, s.delta)) ADD_FAILURE() << "xdelta3 -e " << options;
  return s;
}

TEST(ReferenceDecode, AnyChunkingOfTheDeltaGivesTheSameTarget) {
  const auto [old_bytes, new_bytes, delta] = edited_sample(100 << 10, 40, 13, "-S none -W 16384");
  // A chunk of 1 splits the delta at every possible place, 7 cuts across fields at shifting
  // offsets, and the last two hand it over whole, once with a chunk size larger than the input.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, delta.size(), delta.size() + 1}) {
    const ApplyResult result = apply_delta(old_bytes, delta, UINT64_MAX, chunk);
    EXPECT_EQ(result.error, ErrorCode::none) << "chunk " << chunk << ": " << result.error_text;
    EXPECT_TRUE(result.target == new_bytes) << "chunk " << chunk;
  }
}

TEST(ReferenceDecode, SecondaryCompressionIsRefused) {
  for (const char* compressor : {"djw", "lzma"}) {
    const Sample sample = edited_sample(20000, 20, 15, std::string("-S ") + compressor);
    // An empty delta means that the encoder failed, and without this stop the checks below would
    // judge the decoder on no input.
    ASSERT_FALSE(sample.delta.empty());
    const ApplyResult result = apply_delta(sample.old_bytes, sample.delta);
    EXPECT_EQ(result.error, ErrorCode::unsupported) << compressor;
    // The refusal must come before any target bytes are handed out.
    EXPECT_TRUE(result.target.empty()) << compressor;
  }
}

// Tests both sides of the limit: the exact target size passes, and one byte less fails but may
// still return the part decoded so far.
TEST(ReferenceDecode, OutputStopsAtTheMaximum) {
  const auto [old_bytes, new_bytes, delta] = edited_sample(100 << 10, 40, 17, "-S none -W 16384");

  EXPECT_TRUE(apply_delta(old_bytes, delta, new_bytes.size()).target == new_bytes);
  const ApplyResult capped = apply_delta(old_bytes, delta, new_bytes.size() - 1);
  EXPECT_EQ(capped.error, ErrorCode::limit_exceeded);
  EXPECT_LT(capped.target.size(), new_bytes.size());
  // The three-iterator std::equal reads as many bytes from new_bytes as capped.target holds, so it
  // relies on the output being no longer than the full target.
  EXPECT_TRUE(std::equal(capped.target.begin(), capped.target.end(), new_bytes.begin()));
}

// Ten edits of at most 40 bytes leave most of the 60000 random bytes in the target, so the delta
// copies from far beyond the 20000 bytes that are kept here.
TEST(ReferenceDecode, ShorterSourceThanTheDeltaWasMadeFromIsAnError) {
  const Sample sample = edited_sample(60000, 10, 19, "-S none");
  const Bytes short_source(sample.old_bytes.begin(), sample.old_bytes.begin() + 20000);
  EXPECT_EQ(apply_delta(short_source, sample.delta).error, ErrorCode::source_range);
}

}  // namespace
}  // namespace standins::vcdiff
