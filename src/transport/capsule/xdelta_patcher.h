#pragma once
// Rebuilds a capsule from the cached old capsule and a VCDIFF delta: the post-processing of a
// differential depot download. It drives the VCDIFF decoder of the stand-in layer through its
// pull loop: the delta is fed in chunks of 16 KiB, the source is read in 16 KiB blocks when the
// decoder asks for one, and each window's output is written as soon as it is ready. Only one
// source block and one delta chunk are held in memory (plus the decoder's current window).
//
// `progress`, when set, gets the number of delta bytes read so far after each chunk.
// `output_limit` is the depot's declared size; a longer output stops the run. Every decoding
// error (corrupt delta, secondary compression, a copy outside the source, output over the
// limit) is logged and thrown as xdelta_exception "XDelta library error <text> <code>"; a failed
// write of the output gives xdelta_exception "Failed to write patched output".
//
// A patcher keeps no state between calls; one call belongs to one thread.

#include <cstdint>
#include <functional>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>

namespace norv::pipeline {

class xdelta_patcher {
 public:
  static constexpr std::uint64_t k_no_limit = std::numeric_limits<std::uint64_t>::max();

  xdelta_patcher();
  ~xdelta_patcher();
  xdelta_patcher(const xdelta_patcher&) = delete;
  xdelta_patcher& operator=(const xdelta_patcher&) = delete;

  // `source` must be seekable; it is read from wherever the decoder asks.
  void patch(std::istream& source, std::istream& delta, std::ostream& output,
             const std::function<void(std::uint64_t)>& progress, std::uint64_t output_limit = k_no_limit);

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace norv::pipeline
