// VCDIFF decoder: any bytes as a delta against a fixed source of three blocks.
//
// Whatever the delta, the output never passes the cap; a delta fed in small chunks gives the same
// target and the same error as one fed whole; and a delta that decodes to N bytes still decodes
// under a cap of exactly N and fails with limit_exceeded under N - 1.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "standins/vcdiff/apply.h"

namespace {

using standins::vcdiff::ErrorCode;

constexpr std::uint64_t kCap = 4 << 20;

// "line 0\nline 1\n..." up to 40,000 bytes: two whole source blocks and a short last one.
// The seed corpus's deltas were made by xdelta3 against this same text.
std::vector<std::uint8_t> MakeSource() {
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(40000);
  return {text.begin(), text.end()};
}

const std::vector<std::uint8_t> kSource = MakeSource();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> delta(data, size);
  const auto whole = standins::vcdiff::apply_delta(kSource, delta, kCap, size + 1);
  FUZZ_CHECK(whole.target.size() <= kCap);

  const auto chunked = standins::vcdiff::apply_delta(kSource, delta, kCap, 7);
  FUZZ_CHECK(chunked.error == whole.error);
  FUZZ_CHECK(chunked.target == whole.target);

  if (whole.error == ErrorCode::none && !whole.target.empty()) {
    const std::uint64_t produced = whole.target.size();
    const auto exact = standins::vcdiff::apply_delta(kSource, delta, produced);
    FUZZ_CHECK(exact.error == ErrorCode::none && exact.target == whole.target);
    const auto short_cap = standins::vcdiff::apply_delta(kSource, delta, produced - 1);
    FUZZ_CHECK(short_cap.error == ErrorCode::limit_exceeded);
    FUZZ_CHECK(short_cap.target.size() <= produced - 1);
  }
  return 0;
}
