#pragma once
// xz decompression for the capsule streams, over liblzma's stream decoder: several xz streams one
// after another decode as one, the integrity check inside the xz stream is not verified (the
// depot's MAC covers the data), and the decoder may use at most 256 MiB of memory.
//
// xz_decompression is the decoder as a stream: set_input hands it bytes, each step() decodes into
// the block (at most 1 MiB) and finish() says that no more input follows. decompression_transfo
// puts it in a chain after an upstream stream.
//
// Errors are xz_exception with the decoder's message ("LZMA Decompressor: File data is
// corrupted!", "... is truncated/incomplete!", ...), and "LZMA Decompressor: Output exceeds the
// expected size!" past the output limit. One thread at a time.

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <lzma.h>

#include "transport/capsule/buffered_stream.h"

namespace norv::pipeline {

class xz_decompression : public buffered_stream {
 public:
  static constexpr std::uint64_t k_memory_limit = 256ull << 20;
  static constexpr std::uint64_t k_no_limit = std::numeric_limits<std::uint64_t>::max();

  // `output_limit`: the most bytes the whole output may have.
  explicit xz_decompression(std::uint64_t output_limit = k_no_limit);
  ~xz_decompression() override;

  // Decodes once into the block. False when the stream end was reported before, or, before
  // finish(), when no input is pending and the last step left no output behind in the decoder.
  // True may come with an empty block.
  bool step();
  // Makes `bytes` the pending input. The vector is swapped, not copied: `bytes` receives the
  // previous input vector, whose content is unspecified, so a reader can refill it.
  void set_input(byte_buffer& bytes);
  // No more input follows: the following steps drain the decoder up to the stream end. Throws
  // xz_exception "Invalid state <action>" when called twice.
  void finish();
  bool next() override { return step(); }

  bool stream_end() const { return stream_end_; }
  std::uint64_t total_out() const { return stream_.total_out; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  lzma_action action_ = LZMA_RUN;
  byte_buffer input_;
  std::uint64_t output_limit_;
  bool stream_end_ = false;
  // The last step filled the whole block, so the decoder may still hold output.
  bool output_full_ = false;
};

// xz decompression of the blocks of `upstream`. The decoder state carries over from one pull
// sequence to the next, so a block read in pieces decodes as one stream; call finish() after
// the last piece to check that the xz data ended properly.
class decompression_transfo : public xz_decompression {
 public:
  explicit decompression_transfo(std::shared_ptr<buffered_stream> upstream,
                                 std::uint64_t output_limit = k_no_limit);
  bool next() override;

 private:
  std::shared_ptr<buffered_stream> upstream_;
};

}  // namespace norv::pipeline
