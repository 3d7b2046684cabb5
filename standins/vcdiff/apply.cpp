/*
 * Runs a Decoder over a delta and a source that are both wholly in memory and hands each completed
 * window to a sink. The loop answers whatever step() asks for: more delta bytes, a source block,
 * or taking the output. The second overload is the same loop with a sink that appends to a vector,
 * so after an error its target still holds the windows completed before it.
 */
#include "standins/vcdiff/apply.h"

#include <algorithm>

namespace standins::vcdiff {

ApplyStatus apply_delta(std::span<const std::uint8_t> source, std::span<const std::uint8_t> delta,
                        const OutputSink& sink, std::uint64_t max_output, std::size_t chunk_size) {
  Decoder decoder(max_output);
  chunk_size = std::max<std::size_t>(chunk_size, 1);
  std::size_t fed = 0;
  bool last_chunk_short = false;
  auto feed_next = [&] {
    const std::size_t n = std::min(chunk_size, delta.size() - fed);
    // Only a short chunk flushes. A delta of 8 bytes with chunk_size 4 is therefore fed as 4, 4
    // and an empty, flushing chunk.
    last_chunk_short = n < chunk_size;
    decoder.feed(delta.subspan(fed, n), last_chunk_short);
    fed += n;
  };
  feed_next();
  for (;;) {
    switch (decoder.step()) {
      case Step::need_input:
        if (last_chunk_short) return {};
        feed_next();
        break;
      case Step::need_source_block: {
        const std::uint64_t block = decoder.requested_block();
        // A block past the end of the source becomes an empty span at source.size(), which the
        // decoder answers with source_range.
        const std::uint64_t offset = std::min<std::uint64_t>(block * kSourceBlockSize, source.size());
        const std::size_t n = std::min<std::size_t>(kSourceBlockSize, source.size() - offset);
        decoder.provide_source_block(block, source.subspan(offset, n));
        break;
      }
      case Step::output_ready: {
        sink(decoder.output());
        decoder.consume();
        break;
      }
      case Step::got_header:
      case Step::window_start:
      case Step::window_finish:
        break;
      case Step::error:
        return {decoder.error_code(), decoder.error_text()};
    }
  }
}

ApplyResult apply_delta(std::span<const std::uint8_t> source, std::span<const std::uint8_t> delta,
                        std::uint64_t max_output, std::size_t chunk_size) {
  ApplyResult result;
  ApplyStatus status = apply_delta(
      source, delta,
      [&](std::span<const std::uint8_t> bytes) {
        result.target.insert(result.target.end(), bytes.begin(), bytes.end());
      },
      max_output, chunk_size);
  result.error = status.error;
  result.error_text = std::move(status.error_text);
  return result;
}

}  // namespace standins::vcdiff
