/*
 * Feeds xz data through liblzma one block at a time: bytes swapped in as input are decoded by
 * repeated steps into a reused output block. Steps go on until the input is used up or, once
 * finishing has been announced, until the decoder reports the stream end. The chained form pulls a
 * new upstream block only when the decoder has nothing left to give.
 */
#include "transport/capsule/xz_decompression.h"

#include <string>

#include "transport/capsule/capsule_exceptions.h"

namespace norv::pipeline {

xz_decompression::xz_decompression(std::uint64_t output_limit)
    : buffered_stream(k_default_size), output_limit_(output_limit) {
  switch (lzma_stream_decoder(&stream_, k_memory_limit, LZMA_CONCATENATED | LZMA_IGNORE_CHECK)) {
    case LZMA_OK:
      return;
    case LZMA_MEM_ERROR:
      throw xz_exception("Failed to initialize LZMA decompressor: could not allocate memory required!");
    case LZMA_OPTIONS_ERROR:
      throw xz_exception("Failed to initialize LZMA decompressor: options error encountered!");
    default:
      throw xz_exception("Failed to initialize LZMA decompressor: internal bug/error encountered!");
  }
}

xz_decompression::~xz_decompression() { lzma_end(&stream_); }

void xz_decompression::set_input(byte_buffer& bytes) {
  // Replaces whatever input was pending, so call it only once step() has returned false; the
  // decoder reads from input_ directly.
  input_.swap(bytes);
  stream_.next_in = input_.data();
  stream_.avail_in = input_.size();
  buffer_.resize(k_default_size);
}

void xz_decompression::finish() {
  if (action_ != LZMA_RUN) throw xz_exception("Invalid state " + std::to_string(static_cast<int>(action_)));
  // With LZMA_CONCATENATED the decoder reports the stream end only under LZMA_FINISH, since until
  // then another xz stream could follow.
  action_ = LZMA_FINISH;
}

bool xz_decompression::step() {
  if (stream_end_) return false;
  // A completely filled block may leave decoded bytes inside liblzma, so decoding goes on without
  // input in that case. After finish() this exit no longer applies and steps run to the stream
  // end.
  if (action_ == LZMA_RUN && stream_.avail_in == 0 && !output_full_) return false;
  buffer_.resize(k_default_size);
  stream_.next_out = buffer_.data();
  stream_.avail_out = buffer_.size();
  const lzma_ret result = lzma_code(&stream_, action_);
  // Shrinks the block to the bytes produced: with 1000 bytes of space and 300 left over, 700
  // remain.
  buffer_.resize(buffer_.size() - stream_.avail_out);
  output_full_ = stream_.avail_out == 0;
  switch (result) {
    case LZMA_OK:
      break;
    case LZMA_STREAM_END:
      stream_end_ = true;
      break;
    case LZMA_MEM_ERROR:
      throw xz_exception("LZMA Decompressor: Memory allocation failed!");
    case LZMA_MEMLIMIT_ERROR:
      throw xz_exception("LZMA Decompressor: Memory usage limit reached!");
    case LZMA_FORMAT_ERROR:
      throw xz_exception("LZMA Decompressor: File format not recognized, ensure this is a .xz file!");
    case LZMA_OPTIONS_ERROR:
      throw xz_exception("LZMA Decompressor: File contained unsupported compressor options!");
    case LZMA_DATA_ERROR:
      throw xz_exception("LZMA Decompressor: File data is corrupted!");
    case LZMA_BUF_ERROR:
      throw xz_exception("LZMA Decompressor: File data is truncated/incomplete!");
    default:
      throw xz_exception("LZMA Decompressor: Internal bug/error encountered!");
  }
  // Checked after decoding, so the total may pass the limit by up to one block before the throw;
  // an output of exactly the limit is accepted.
  if (stream_.total_out > output_limit_)
    throw xz_exception("LZMA Decompressor: Output exceeds the expected size!");
  return true;
}

decompression_transfo::decompression_transfo(std::shared_ptr<buffered_stream> upstream,
                                             std::uint64_t output_limit)
    : xz_decompression(output_limit), upstream_(std::move(upstream)) {}

bool decompression_transfo::next() {
  if (step()) return true;
  if (!upstream_->next()) return false;
  set_input(upstream_->buffer());
  return step();
}

}  // namespace norv::pipeline
