#pragma once
// Applies a whole delta held in memory to a source held in memory by driving a Decoder the way a
// streaming caller does: delta bytes in chunks of `chunk_size`, the flush with the last (short)
// chunk, source blocks on request. For tools, tests and benchmarks; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "standins/vcdiff/decoder.h"

namespace standins::vcdiff {

// Receives each window's target bytes in order; the bytes are valid only during the call.
using OutputSink = std::function<void(std::span<const std::uint8_t>)>;

struct ApplyStatus {
  ErrorCode error = ErrorCode::none;
  std::string error_text;
};

ApplyStatus apply_delta(std::span<const std::uint8_t> source, std::span<const std::uint8_t> delta,
                        const OutputSink& sink, std::uint64_t max_output = UINT64_MAX,
                        std::size_t chunk_size = kSourceBlockSize);

struct ApplyResult {
  std::vector<std::uint8_t> target;  // the bytes produced, also when decoding failed later
  ErrorCode error = ErrorCode::none;
  std::string error_text;
};

ApplyResult apply_delta(std::span<const std::uint8_t> source, std::span<const std::uint8_t> delta,
                        std::uint64_t max_output = UINT64_MAX, std::size_t chunk_size = kSourceBlockSize);

}  // namespace standins::vcdiff
