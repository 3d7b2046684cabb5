// Damaged deltas (bit flips, cut-offs, overwritten runs) end in an error or in bounded output,
// never in a crash or a sanitizer report. Seeds are fixed so that a failure repeats.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "standins/vcdiff/apply.h"
#include "xdelta_fixture.h"

namespace standins::vcdiff {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::Sample;

Sample make_sample(const std::string& options, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Sample s;
  s.old_bytes.resize(40000);
  for (auto& b : s.old_bytes) b = static_cast<std::uint8_t>(rng() % 16);  // compressible: many COPYs
  s.new_bytes = s.old_bytes;
  for (int i = 0; i < 50; ++i) s.new_bytes[rng() % s.new_bytes.size()] = static_cast<std::uint8_t>(rng());
  s.new_bytes.insert(s.new_bytes.begin() + 1000, s.old_bytes.begin() + 30000, s.old_bytes.begin() + 36000);
  testing::XdeltaScratch scratch;
  if (!scratch.encode(s.old_bytes, s.new_bytes, options, s.delta))
    throw std::runtime_error("xdelta3 -e failed");
  return s;
}

class Corruption : public ::testing::TestWithParam<std::string> {};

TEST_P(Corruption, DamagedDeltasFailCleanlyOrStayWithinTheMaximum) {
  const Sample sample = make_sample("-S none -W 16384 " + GetParam(), 21);
  ASSERT_TRUE(apply_delta(sample.old_bytes, sample.delta).target == sample.new_bytes);
  const std::uint64_t maximum = sample.new_bytes.size() + 1000;

  std::mt19937 rng(22);
  int errors = 0, trials = 0;
  auto check = [&](const Bytes& damaged, const char* kind) {
    const ApplyResult result = apply_delta(sample.old_bytes, damaged, maximum);
    ++trials;
    EXPECT_LE(result.target.size(), maximum) << kind;
    if (result.error != ErrorCode::none) {
      ++errors;
      EXPECT_FALSE(result.error_text.empty()) << kind;
    }
  };
  for (int i = 0; i < 400; ++i) {
    Bytes damaged = sample.delta;
    damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    check(damaged, "bit flip");
  }
  for (int i = 0; i < 150; ++i) {
    const Bytes damaged(sample.delta.begin(), sample.delta.begin() + rng() % sample.delta.size());
    check(damaged, "cut off");
  }
  for (int i = 0; i < 150; ++i) {
    Bytes damaged = sample.delta;
    const std::size_t at = rng() % damaged.size();
    for (std::size_t j = at; j < std::min(damaged.size(), at + 1 + rng() % 12); ++j)
      damaged[j] = static_cast<std::uint8_t>(rng());
    check(damaged, "overwritten run");
  }
  // A cut-off is detected unless it falls between windows, and the checksums are not verified,
  // so a flipped data byte can still decode; most damage must still be caught.
  EXPECT_GE(errors, trials / 2) << errors << " errors in " << trials << " trials";
}

INSTANTIATE_TEST_SUITE_P(Deltas, Corruption, ::testing::Values(std::string(), std::string("-A -n")),
                         [](const auto& info) {
                           return info.param.empty() ? "default" : "no_header_no_checksum";
                         });

}  // namespace
}  // namespace standins::vcdiff
