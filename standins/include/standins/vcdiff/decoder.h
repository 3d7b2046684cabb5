#pragma once
// A pull-driven VCDIFF (RFC 3284) decoder that rebuilds a target file from a source file and a
// delta. The caller feeds delta bytes, calls step() and answers what step() asks for:
//
//   need_input          feed more delta bytes (after a flush with nothing pending: the delta ended)
//   got_header          the file header was read; step again
//   window_start        a window's header was read and checked against the limits; step again
//   need_source_block   provide_source_block(requested_block(), bytes) and step again
//   output_ready        output() holds the window's target bytes; consume() them and step again
//   window_finish       the window is done; step again
//   error               error_code() and error_text() say why; every later step answers error
//
// The source is read in blocks of kSourceBlockSize bytes; a block shorter than that marks the end
// of the source, and a copy beyond it is an error. Only one source block is kept. A VCD_TARGET
// segment must lie inside the window before it, the one earlier target that is kept. Secondary
// compression, custom code tables and a non-zero Delta_Indicator are refused. Each target window
// is at most kMaxTargetWindow bytes and the whole output at most the maximum given at
// construction, both checked before a window is decoded. Malformed input gives an error, never
// undefined behaviour.
//
// A decoder belongs to one thread at a time; it takes no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace standins::vcdiff {

inline constexpr std::size_t kSourceBlockSize = 16384;
inline constexpr std::uint64_t kMaxTargetWindow = 64ull << 20;

enum class Step {
  need_input,
  got_header,
  window_start,
  need_source_block,
  output_ready,
  window_finish,
  error
};

// Error codes are negative so that they never collide with a step or a byte count.
enum class ErrorCode : int {
  none = 0,
  bad_magic = -1,       // the delta does not start with D6 C3 C4 00
  unsupported = -2,     // secondary compression, custom code table, Delta_Indicator, VCD_TARGET range
  malformed = -3,       // a value that cannot be right (sizes, addresses, indicator bits)
  truncated = -4,       // the delta ended (flush) in the middle of a header or window
  limit_exceeded = -5,  // target window above kMaxTargetWindow or output above the maximum
  source_range = -6,    // a copy reads outside the source or its segment
  misuse = -7,          // the caller broke the protocol (feed after flush, wrong block, ...)
};

class Decoder {
 public:
  // `max_output`: the most bytes the target may have in total (the expected file size).
  explicit Decoder(std::uint64_t max_output = UINT64_MAX);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Appends delta bytes; `flush` says no more bytes follow. The bytes are copied.
  void feed(std::span<const std::uint8_t> bytes, bool flush);

  Step step();

  // After need_source_block: the block number wanted (offset = block * kSourceBlockSize).
  std::uint64_t requested_block() const;
  // The bytes of source block `block` (at most kSourceBlockSize; fewer only at the source's end).
  void provide_source_block(std::uint64_t block, std::span<const std::uint8_t> bytes);

  // After output_ready: the window's target bytes, valid until the next step().
  std::span<const std::uint8_t> output() const;
  void consume();

  ErrorCode error_code() const;
  const std::string& error_text() const;
  // Target bytes produced so far over all finished windows.
  std::uint64_t total_output() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace standins::vcdiff
