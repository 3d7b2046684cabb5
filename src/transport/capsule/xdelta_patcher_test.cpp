// The VCDIFF patcher against the xdelta3 program: its deltas decode as `xdelta3 -d` decodes them,
// refused and damaged deltas end in xdelta_exception (never a crash, under the sanitizers), and
// the output stops at the limit.

#include "transport/capsule/xdelta_patcher.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "testing/capsule_fixture/capsule_fixture.h"
#include "transport/capsule/capsule_exceptions.h"

namespace norv::pipeline {
namespace {

namespace fixture = testing_support::capsule_fixture;

std::string seeded_bytes(std::size_t size, std::uint32_t seed) {
  // The sequence of std::mt19937 is fixed by the standard, so a seed gives repeatable bytes; the
  // cast below keeps the low 8 bits of each number.
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// `base` with a few pieces replaced, one inserted and one cut out.
std::string edited(std::string base, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // `base` must not be empty, as its size is the divisor. replace() clips its count at the end of
  // the string, so a hit in the last 29 bytes lengthens it; otherwise 100000 bytes become 100000 +
  // 500 - 700 = 99800.
  for (int i = 0; i < 6; ++i) base.replace(rng() % base.size(), 30, seeded_bytes(30, rng()));
  base.insert(rng() % base.size(), seeded_bytes(500, rng()));
  base.erase(rng() % (base.size() / 2), 700);
  return base;
}

struct patch_result {
  std::string output;
  std::vector<std::uint64_t> progress;
};

patch_result patch(const std::string& old_bytes, const std::string& delta,
                   std::uint64_t limit = xdelta_patcher::k_no_limit) {
  std::istringstream source(old_bytes), delta_stream(delta);
  std::ostringstream output;
  patch_result result;
  xdelta_patcher().patch(
      source, delta_stream, output, [&](std::uint64_t done) { result.progress.push_back(done); }, limit);
  result.output = output.str();
  return result;
}

// A delta without source whose single window ADDs `target`, padded so that the whole delta has
// exactly `size` bytes (RFC 3284, default code table: opcode 1 is ADD with a separate size).
std::string add_only_delta(std::size_t size, std::string& target) {
  // Seven bits per byte, highest group first, with the top bit set on all but the last byte: 300
  // gives 0x82 0x2C.
  auto varint = [](std::uint64_t value) {
    std::string out(1, static_cast<char>(value & 0x7F));
    while (value >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (value & 0x7F)));
    return out;
  };
  // The length fields vary in size with n, so the target length is searched downwards. For size
  // 16384 the match is n = 16366: 5 header bytes, 1 window indicator, 2 for the body length and 10
  // in the body besides the target.
  for (std::size_t n = size; n > 0; --n) {
    target = seeded_bytes(n, 9);
    const std::string instructions = std::string(1, '\x01') + varint(n);
    const std::string body = varint(n) + std::string(1, '\0') + varint(n) + varint(instructions.size()) +
                             varint(0) + target + instructions;
    const std::string delta =
        std::string("\xD6\xC3\xC4\x00\x00", 5) + std::string(1, '\0') + varint(body.size()) + body;
    if (delta.size() == size) return delta;
  }
  return {};
}

TEST(XdeltaPatcher, DecodesFixtureDeltasAsTheXdelta3ProgramDoes) {
  const std::string old_bytes = seeded_bytes(100000, 1);  // several 16 KiB source blocks
  const struct {
    const char* what;
    std::string old_bytes, new_bytes;
  } cases[] = {
      {"edited", old_bytes, edited(old_bytes, 2)},
      {"appended", old_bytes, old_bytes + seeded_bytes(40000, 3)},
      {"blocks reordered", old_bytes, old_bytes.substr(60000) + old_bytes.substr(0, 60000)},
      {"empty target", old_bytes, ""},
      {"empty source", "", seeded_bytes(30000, 4)},
  };
  for (const auto& c : cases) {
    for (const char* options : {"-S none", "-S none -A -n"}) {
      std::string delta;
      ASSERT_TRUE(fixture::make_delta(c.old_bytes, c.new_bytes, options, delta)) << c.what;
      const auto reference = fixture::reference_patch(c.old_bytes, delta);
      ASSERT_TRUE(reference) << c.what;
      // Checked first so that a bad delta or reference is not blamed on the patcher.
      ASSERT_EQ(*reference, c.new_bytes) << c.what;
      const patch_result result = patch(c.old_bytes, delta);
      EXPECT_TRUE(result.output == *reference) << c.what << " " << options;
      ASSERT_FALSE(result.progress.empty());
      EXPECT_EQ(result.progress.back(), delta.size()) << "progress counts delta bytes";
    }
  }
}

TEST(XdeltaPatcher, DeltaOfExactlyOneChunkEndsWithAnEmptyFlushedRead) {
  std::string target;
  const std::string delta = add_only_delta(16384, target);
  ASSERT_EQ(delta.size(), 16384u);
  ASSERT_EQ(fixture::reference_patch("", delta), target) << "the hand-made delta is valid VCDIFF";
  const patch_result result = patch("", delta);
  EXPECT_TRUE(result.output == target);
  // The first read fills its chunk, so the end is not yet known; the second gets 0 bytes and
  // reports the same total again.
  EXPECT_EQ(result.progress, (std::vector<std::uint64_t>{16384, 16384}));
}

TEST(XdeltaPatcher, SecondaryCompressionIsRefused) {
  const std::string old_bytes = seeded_bytes(50000, 5);
  std::string delta;
  ASSERT_TRUE(fixture::make_delta(old_bytes, edited(old_bytes, 6), "-S djw", delta));
  try {
    patch(old_bytes, delta);
    FAIL() << "a djw delta decoded";
  } catch (const xdelta_exception& error) {
    // rfind() with position 0 tests for a prefix. It tells a decoder error from the patcher's
    // other exceptions and leaves the text and code open.
    EXPECT_EQ(std::string(error.what()).rfind("XDelta library error ", 0), 0u) << error.what();
  }
}

TEST(XdeltaPatcher, OutputStopsAtTheLimit) {
  const std::string old_bytes = seeded_bytes(40000, 7);
  const std::string new_bytes = edited(old_bytes, 8);
  std::string delta;
  ASSERT_TRUE(fixture::make_delta(old_bytes, new_bytes, "-S none", delta));
  // The limit is inclusive: one byte less than the target throws, the exact size passes.
  EXPECT_THROW(patch(old_bytes, delta, new_bytes.size() - 1), xdelta_exception);
  EXPECT_TRUE(patch(old_bytes, delta, new_bytes.size()).output == new_bytes);
}

TEST(XdeltaPatcher, CorruptedDeltasFailCleanly) {
  const std::string old_bytes = seeded_bytes(60000, 10);
  std::string delta;
  ASSERT_TRUE(fixture::make_delta(old_bytes, edited(old_bytes, 11), "-S none", delta));
  std::mt19937 rng(12);
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    std::string damaged = delta;
    // Rounds 0, 3, 6 and so on cut the delta, possibly to nothing; the others make up to four
    // changes, such as round 7 with 1 + 7 % 4 = 4. The XOR value lies in 1 to 255, so no single
    // change leaves its byte as it was.
    if (round % 3 == 0) {
      damaged.resize(rng() % damaged.size());
    } else {
      for (int i = 0; i < 1 + round % 4; ++i)
        damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    try {
      // 1 MiB is far above the roughly 60000-byte target and bounds what a damaged length can
      // produce. An exception of another type would escape and fail the test.
      patch(old_bytes, damaged, 1 << 20);
    } catch (const xdelta_exception&) {
      ++failures;
    }
  }
  // Rounds that end without an exception are allowed, and their output is not compared. Cuts make
  // up exactly 100 rounds, so passing also needs failures among the altered ones.
  EXPECT_GT(failures, 100) << "most damage is noticed";
}

TEST(XdeltaPatcher, UnwritableOutputIsAnError) {
  const std::string old_bytes = seeded_bytes(20000, 13);
  std::string delta;
  ASSERT_TRUE(fixture::make_delta(old_bytes, edited(old_bytes, 14), "-S none", delta));
  std::istringstream source(old_bytes), delta_stream(delta);
  std::ostringstream output;
  // With badbit set beforehand, write() stores nothing and the check after the first output
  // throws. The null callback below also runs the path without progress.
  output.setstate(std::ios::badbit);
  EXPECT_THROW(xdelta_patcher().patch(source, delta_stream, output, nullptr), xdelta_exception);
}

}  // namespace
}  // namespace norv::pipeline
