/*
 * Decodes a VCDIFF delta into target windows as a state machine that the caller drives with
 * step(). Delta bytes gather in one buffer until a header or a whole window body is present; the
 * body's instructions then fill the target buffer from the data section, from earlier target
 * bytes, or from a source block that the caller supplies on request. A finished window must be
 * read and consumed before the next step, which retires it and makes it available to a following
 * VCD_TARGET window. The first error ends decoding for good.
 */
#include "standins/vcdiff/decoder.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "address_cache.h"
#include "byte_reader.h"
#include "code_table.h"

namespace standins::vcdiff {
namespace {

constexpr std::uint8_t kMagic[4] = {0xD6, 0xC3, 0xC4, 0x00};

// File header indicator bits.
constexpr std::uint8_t kHeaderSecondaryCompression = 0x01;
constexpr std::uint8_t kHeaderCodeTable = 0x02;
constexpr std::uint8_t kHeaderApplicationData = 0x04;  // xdelta3's application header
// Window indicator bits.
constexpr std::uint8_t kWindowSource = 0x01;
constexpr std::uint8_t kWindowTarget = 0x02;
constexpr std::uint8_t kWindowChecksum = 0x04;  // xdelta3's Adler-32 of the target window

constexpr std::uint64_t kMaxApplicationHeader = 1u << 20;
// No section can sensibly be longer than a full window of one-byte instructions.
constexpr std::uint64_t kMaxSectionLength = kMaxTargetWindow;
// Keeps segment_length + target_pos from wrapping: a target window adds at most 64 MiB, so the sum
// stays far below 2^64.
constexpr std::uint64_t kMaxSegmentLength = 1ull << 62;
constexpr std::uint64_t kNoBlock = UINT64_MAX;

// Result of parsing a header from the buffered input: done, wait for more bytes, or failed (the
// error is recorded).
enum class Parse { done, wait, failed };

}  // namespace

// Holds everything needed to stop at any step and go on later. Positions in the delta are kept as
// indexes into `input`, not pointers, because feeding more bytes may reallocate the vector between
// two steps.
struct Decoder::State {
  enum class Phase { file_header, window_header, window_body, output, failed };

  // Runs file_header, window_header, window_body, output and then back to window_header for the
  // next window. Nothing leaves `failed`.
  Phase phase = Phase::file_header;
  std::uint64_t max_output;
  std::uint64_t total_output = 0;
  ErrorCode code = ErrorCode::none;
  std::string text;

  // Delta bytes fed and not yet used up; `input_pos` is the first unused one.
  std::vector<std::uint8_t> input;
  // Moves past the file header once that is parsed, but stays at the start of a window until
  // finish_window() drops the whole window from the buffer.
  std::size_t input_pos = 0;
  bool flushed = false;

  // The current window.
  std::uint8_t window_indicator = 0;
  std::uint64_t segment_length = 0, segment_position = 0, target_length = 0;
  // The three sections lie back to back, so data_end is where inst_pos starts and inst_end is
  // where addr_pos starts. Each position moves towards its end as instructions run.
  std::size_t data_pos = 0, data_end = 0, inst_pos = 0, inst_end = 0, addr_pos = 0, addr_end = 0;
  std::unique_ptr<std::uint8_t[]> target;
  std::uint64_t target_capacity = 0, target_pos = 0;
  AddressCache cache;
  bool output_consumed = false;

  // The previous window's target, the only earlier target data a VCD_TARGET window may name.
  std::unique_ptr<std::uint8_t[]> previous;
  // previous_start is an offset in the whole output, not in a window, because VCD_TARGET segment
  // positions count from the first target byte.
  std::uint64_t previous_capacity = 0, previous_length = 0, previous_start = 0;

  // An instruction interrupted by a source block request: a copy with `copy_left` bytes from
  // address `copy_address`, and the second half of its opcode still to run.
  std::uint64_t copy_address = 0, copy_left = 0;
  std::optional<Instruction> second_half;

  // The one source block kept.
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(kSourceBlockSize);
  std::size_t block_length = 0;
  // kNoBlock can't equal a real block number, so the first source copy has to ask for its block.
  std::uint64_t block_number = kNoBlock, requested_block = kNoBlock;

  explicit State(std::uint64_t max) : max_output(max) {}

  // Keeps the first error: a later failure changes neither the code nor the text, and the answer
  // stays Step::error.
  Step fail(ErrorCode error, std::string message) {
    if (phase != Phase::failed) {
      code = error;
      text = std::move(message);
      phase = Phase::failed;
    }
    return Step::error;
  }

  Parse fail_parse(ErrorCode error, std::string message) {
    fail(error, std::move(message));
    return Parse::failed;
  }

  // A header that needs more bytes than are buffered: wait for them, unless none will come.
  Parse incomplete(const char* what) {
    if (flushed) return fail_parse(ErrorCode::truncated, std::string("delta ends inside the ") + what);
    return Parse::wait;
  }

  // An overflowing integer is wrong whatever bytes follow, so it fails at once; a merely
  // incomplete one may wait for more input.
  Parse read_error(ReadResult result, const char* what) {
    if (result == ReadResult::overflow)
      return fail_parse(ErrorCode::malformed, std::string("integer too large in the ") + what);
    return incomplete(what);
  }

  ByteReader unread_input() const { return {input.data() + input_pos, input.data() + input.size()}; }

  // Parses with a local reader and moves input_pos only on success. If bytes are short, nothing
  // has been used up and the next step parses the header again from its first byte.
  Parse parse_file_header() {
    ByteReader reader = unread_input();
    // Compares as much of the magic as has arrived, so a wrong second byte is reported at once
    // instead of after waiting for all four.
    const std::size_t available = std::min(reader.remaining(), sizeof kMagic);
    if (available != 0 && std::memcmp(reader.position(), kMagic, available) != 0)
      return fail_parse(ErrorCode::bad_magic, "not a VCDIFF delta (bad magic bytes)");
    reader.skip(available);
    std::uint8_t indicator = 0;
    if (available < sizeof kMagic || reader.byte(indicator) != ReadResult::ok)
      return incomplete("file header");
    if (indicator & kHeaderSecondaryCompression)
      return fail_parse(ErrorCode::unsupported, "secondary compression is not supported");
    if (indicator & kHeaderCodeTable)
      return fail_parse(ErrorCode::unsupported, "application-defined code tables are not supported");
    if (indicator & ~kHeaderApplicationData)
      return fail_parse(ErrorCode::malformed, "unknown bits in the header indicator");
    if (indicator & kHeaderApplicationData) {
      std::uint64_t length = 0;
      if (auto r = reader.integer(length); r != ReadResult::ok) return read_error(r, "file header");
      // The application header has to be buffered whole before it can be skipped, so this limit
      // also bounds how much input is gathered for it.
      if (length > kMaxApplicationHeader)
        return fail_parse(ErrorCode::malformed, "application header too long");
      if (reader.skip(length) != ReadResult::ok) return incomplete("file header");
    }
    input_pos = static_cast<std::size_t>(reader.position() - input.data());
    return Parse::done;
  }

  // Like the file header, this starts over after a wait. The members it sets on the way are simply
  // read again, and the section positions are set only after check_window() has accepted the
  // lengths.
  Parse parse_window_header() {
    ByteReader reader = unread_input();
    if (reader.byte(window_indicator) != ReadResult::ok) return incomplete("window header");
    if (window_indicator & ~(kWindowSource | kWindowTarget | kWindowChecksum))
      return fail_parse(ErrorCode::malformed, "unknown bits in the window indicator");
    const bool has_segment = window_indicator & (kWindowSource | kWindowTarget);
    if ((window_indicator & kWindowSource) && (window_indicator & kWindowTarget))
      return fail_parse(ErrorCode::malformed, "window names both a source and a target segment");
    segment_length = segment_position = 0;
    if (has_segment) {
      if (auto r = reader.integer(segment_length); r != ReadResult::ok) return read_error(r, "window header");
      if (auto r = reader.integer(segment_position); r != ReadResult::ok)
        return read_error(r, "window header");
    }
    std::uint64_t delta_length = 0, data_length = 0, inst_length = 0, addr_length = 0;
    if (auto r = reader.integer(delta_length); r != ReadResult::ok) return read_error(r, "window header");
    // The window's delta length counts from the target length onwards, so it covers the delta
    // indicator, the section lengths and the checksum as well as the sections themselves.
    const std::uint8_t* counted_from = reader.position();
    std::uint8_t delta_indicator = 0;
    if (auto r = reader.integer(target_length); r != ReadResult::ok) return read_error(r, "window header");
    if (reader.byte(delta_indicator) != ReadResult::ok) return incomplete("window header");
    for (std::uint64_t* value : {&data_length, &inst_length, &addr_length}) {
      if (auto r = reader.integer(*value); r != ReadResult::ok) return read_error(r, "window header");
    }
    // The four checksum bytes are stepped over and not compared with the decoded data.
    if ((window_indicator & kWindowChecksum) && reader.skip(4) != ReadResult::ok)
      return incomplete("window header");
    if (delta_indicator != 0)
      return fail_parse(ErrorCode::unsupported, "compressed window sections are not supported");
    if (auto failed = check_window(delta_length, static_cast<std::uint64_t>(reader.position() - counted_from),
                                   data_length, inst_length, addr_length))
      return *failed;
    data_pos = static_cast<std::size_t>(reader.position() - input.data());
    data_end = data_pos + data_length;
    inst_pos = data_end;
    inst_end = inst_pos + inst_length;
    addr_pos = inst_end;
    addr_end = addr_pos + addr_length;
    start_window();
    return Parse::done;
  }

  // Returns nullopt when the window may be decoded. The order matters: the section limits come
  // before the sum of the lengths, which they keep from wrapping.
  std::optional<Parse> check_window(std::uint64_t delta_length, std::uint64_t header_part,
                                    std::uint64_t data_length, std::uint64_t inst_length,
                                    std::uint64_t addr_length) {
    if (target_length > kMaxTargetWindow)
      return fail_parse(ErrorCode::limit_exceeded, "target window larger than 64 MiB");
    // The subtraction can't wrap: each accepted window passed this test, so total_output never
    // exceeds max_output. With a maximum of 8 and 5 bytes done, a window of 4 is refused because 4
    // > 3.
    if (target_length > max_output - total_output)
      return fail_parse(ErrorCode::limit_exceeded, "output larger than the allowed maximum");
    if (data_length > target_length || inst_length > kMaxSectionLength || addr_length > kMaxSectionLength)
      return fail_parse(ErrorCode::malformed, "window section longer than its target");
    if (delta_length != header_part + data_length + inst_length + addr_length)
      return fail_parse(ErrorCode::malformed, "window length does not match its sections");
    // Addresses run over the segment and the target window together; their sum must not wrap.
    if (segment_length > kMaxSegmentLength || segment_position + segment_length < segment_position)
      return fail_parse(ErrorCode::malformed, "segment too long or beyond the largest position");
    // A source segment is checked against the source's end as its bytes are read; the end is
    // known only once the last block has been seen.
    if ((window_indicator & kWindowTarget) &&
        (segment_position < previous_start ||
         segment_position + segment_length > previous_start + previous_length))
      return fail_parse(ErrorCode::unsupported, "target segment outside the previous window");
    return std::nullopt;
  }

  void start_window() {
    // The buffer is reused when large enough and is not cleared. Stale bytes stay unseen, as
    // copies may only address bytes already written and decode_body() accepts a window only when
    // it is filled completely.
    if (!target || target_length > target_capacity) {
      // At least one byte, so that an empty window still has a real buffer.
      target_capacity = std::max<std::uint64_t>(target_length, 1);
      target = std::make_unique_for_overwrite<std::uint8_t[]>(target_capacity);
    }
    target_pos = 0;
    cache.reset();
    copy_left = 0;
    second_half.reset();
    output_consumed = false;
  }

  // Runs the window's instructions; returns need_source_block when a copy needs another block,
  // output_ready when the window is complete, error otherwise.
  Step decode_body() {
    // Picks up where a source block request stopped the last call: first the rest of the copy,
    // then the second half of the same opcode, and only then new opcodes. Any other order would
    // write target bytes in the wrong place.
    if (copy_left != 0) {
      if (auto stop = continue_copy()) return *stop;
    }
    if (second_half) {
      const Instruction half = *second_half;
      second_half.reset();
      if (auto stop = execute(half)) return *stop;
    }
    const CodeTable& table = default_code_table();
    while (inst_pos < inst_end) {
      const CodeTableEntry& entry = table[input[inst_pos++]];
      // Stored before the first half runs, because that half may stop for a source block and
      // return from here; the next call then finds the second half waiting.
      if (entry.second.type != InstructionType::noop) second_half = entry.second;
      if (auto stop = execute(entry.first)) return *stop;
      if (second_half) {
        // Cleared before it runs. If the second half itself stops, its progress is in copy_left,
        // and leaving it set would run it twice.
        second_half.reset();
        if (auto stop = execute(entry.second)) return *stop;
      }
    }
    // The loop ends only with the instructions used up, so this also demands a full target and no
    // unread data or addresses.
    if (target_pos != target_length || data_pos != data_end || addr_pos != addr_end)
      return fail(ErrorCode::malformed, "window sections do not match its target length");
    return Step::output_ready;
  }

  // Runs one instruction; returns a step when decoding has to stop.
  std::optional<Step> execute(const Instruction& instruction) {
    if (instruction.type == InstructionType::noop) return std::nullopt;
    std::uint64_t size = instruction.size;
    // A table size of 0 means that the real size follows in the instruction section. The whole
    // window is buffered by now, so running out of bytes here is an error and not a reason to
    // wait.
    if (size == 0) {
      ByteReader reader(input.data() + inst_pos, input.data() + inst_end);
      if (reader.integer(size) != ReadResult::ok) return fail(ErrorCode::malformed, "bad instruction size");
      inst_pos = static_cast<std::size_t>(reader.position() - input.data());
    }
    // Checked once for all instruction types. The copy code relies on it and does not test the
    // target's end again.
    if (size > target_length - target_pos)
      return fail(ErrorCode::malformed, "instruction writes past the target window");
    std::uint8_t* out = target.get() + target_pos;
    switch (instruction.type) {
      case InstructionType::add:
        if (size > data_end - data_pos) return fail(ErrorCode::malformed, "ADD reads past the data section");
        std::memcpy(out, input.data() + data_pos, size);
        data_pos += size;
        target_pos += size;
        return std::nullopt;
      case InstructionType::run:
        if (data_pos == data_end) return fail(ErrorCode::malformed, "RUN reads past the data section");
        // A RUN takes a single byte from the data section, whatever its size.
        std::memset(out, input[data_pos++], size);
        target_pos += size;
        return std::nullopt;
      case InstructionType::copy:
        return start_copy(instruction.mode, size);
      case InstructionType::noop:
        break;
    }
    return std::nullopt;
  }

  std::optional<Step> start_copy(unsigned mode, std::uint64_t size) {
    std::uint64_t value = 0;
    ByteReader reader(input.data() + addr_pos, input.data() + addr_end);
    std::uint8_t byte = 0;
    // Same modes store their address as one plain byte, the others as a variable-length integer.
    const ReadResult read = AddressCache::is_same_mode(mode) ? reader.byte(byte) : reader.integer(value);
    if (read != ReadResult::ok) return fail(ErrorCode::malformed, "COPY reads past the address section");
    if (AddressCache::is_same_mode(mode)) value = byte;
    addr_pos = static_cast<std::size_t>(reader.position() - input.data());
    // The current position counts the segment first: with a segment of 4 bytes and 2 target bytes
    // written, it is 6 and addresses 0 to 5 are valid.
    const auto address = cache.decode(mode, value, segment_length + target_pos);
    if (!address) return fail(ErrorCode::malformed, "COPY address out of range");
    copy_address = *address;
    copy_left = size;
    return continue_copy();
  }

  // Copies from the segment (source or previous target) and then from the target window, as the
  // address runs over the concatenation of both.
  std::optional<Step> continue_copy() {
    while (copy_left != 0 && copy_address < segment_length) {
      const std::uint64_t wanted = std::min(copy_left, segment_length - copy_address);
      const std::uint8_t* from = nullptr;
      std::uint64_t n = wanted;
      if (window_indicator & kWindowTarget) {
        // check_window() has made sure that the whole segment lies inside the previous window, so
        // no bounds test is needed here.
        from = previous.get() + (segment_position - previous_start + copy_address);
      } else {
        const std::uint64_t position = segment_position + copy_address;
        const std::uint64_t number = position / kSourceBlockSize;
        const std::size_t offset = position % kSourceBlockSize;
        // Returns before any progress is recorded for this piece. Once the block is supplied, the
        // next call computes the same position and carries on.
        if (number != block_number) {
          requested_block = number;
          return Step::need_source_block;
        }
        // A short block marks the end of the source. With 4 source bytes and a copy of 4 from
        // position 2, the first pass copies 2 bytes and the second finds offset 4 in a block of
        // length 4 and fails.
        if (offset >= block_length)
          return fail(ErrorCode::source_range, "COPY reads beyond the end of the source");
        from = block.data() + offset;
        n = std::min<std::uint64_t>(wanted, block_length - offset);
      }
      std::memcpy(target.get() + target_pos, from, n);
      target_pos += n;
      copy_address += n;
      copy_left -= n;
    }
    if (copy_left == 0) return std::nullopt;
    // From the target window itself; the copy may overlap the bytes it writes, so it proceeds
    // in pieces no longer than the distance between reader and writer.
    std::uint64_t from = copy_address - segment_length;
    // At least 1, because the address was below the current position, and constant, because reader
    // and writer advance together. After "ab", a copy of 10 from 2 bytes back runs as five pieces
    // of 2, none overlapping itself as memcpy requires.
    const std::uint64_t distance = target_pos - from;
    while (copy_left != 0) {
      const std::uint64_t n = std::min(copy_left, distance);
      std::memcpy(target.get() + target_pos, target.get() + from, n);
      target_pos += n;
      from += n;
      copy_left -= n;
    }
    return std::nullopt;
  }

  // Retires a consumed window. The buffers are swapped together with their capacities, so the
  // finished window becomes `previous` without a copy and the older buffer is reused as the next
  // target.
  void finish_window() {
    total_output += target_length;
    std::swap(previous, target);
    std::swap(previous_capacity, target_capacity);
    previous_start = total_output - target_length;
    previous_length = target_length;
    // Drops the window's header and sections but keeps bytes already fed for the next one, which
    // then start at index 0.
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(addr_end));
    input_pos = 0;
  }

  // The answer to a header parse: on success move to `next` and answer `parsed`.
  Step after(Parse result, Phase next, Step parsed) {
    switch (result) {
      case Parse::done:
        phase = next;
        return parsed;
      case Parse::wait:
        return Step::need_input;
      case Parse::failed:
        break;
    }
    return Step::error;
  }

  Step step() {
    switch (phase) {
      case Phase::failed:
        return Step::error;
      case Phase::file_header:
        return after(parse_file_header(), Phase::window_header, Step::got_header);
      case Phase::window_header:
        if (input_pos == input.size() && flushed) return Step::need_input;  // the delta ended cleanly
        return after(parse_window_header(), Phase::window_body, Step::window_start);
      case Phase::window_body: {
        // Decoding starts only when the whole body is buffered, which lets the instruction code
        // treat any shortage as a malformed window.
        if (addr_end > input.size()) {
          if (flushed) return fail(ErrorCode::truncated, "delta ends inside a window");
          return Step::need_input;
        }
        const Step result = decode_body();
        // On need_source_block the phase stays window_body, so the next step enters decode_body()
        // again and resumes the copy.
        if (result == Step::output_ready) phase = Phase::output;
        return result;
      }
      case Phase::output:
        // Retiring the window hands its buffer on, so the caller has to confirm with consume()
        // that it is done with the bytes.
        if (!output_consumed) return fail(ErrorCode::misuse, "window output was not consumed");
        finish_window();
        phase = Phase::window_header;
        return Step::window_finish;
    }
    return fail(ErrorCode::misuse, "decoder in an unknown state");
  }
};

Decoder::Decoder(std::uint64_t max_output) : state_(std::make_unique<State>(max_output)) {}
Decoder::~Decoder() = default;

// An empty feed after the flush is accepted, and a flush can't be taken back by a later call. An
// error here shows at the next step().
void Decoder::feed(std::span<const std::uint8_t> bytes, bool flush) {
  State& s = *state_;
  if (s.flushed && !bytes.empty()) {
    s.fail(ErrorCode::misuse, "delta bytes fed after the flush");
    return;
  }
  s.input.insert(s.input.end(), bytes.begin(), bytes.end());
  s.flushed = s.flushed || flush;
}

Step Decoder::step() { return state_->step(); }

std::uint64_t Decoder::requested_block() const { return state_->requested_block; }

// Must answer the latest request by number. Fewer bytes than a full block mean that the source
// ends there, and an empty span is valid when it ended earlier.
void Decoder::provide_source_block(std::uint64_t block, std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  if (block != s.requested_block || bytes.size() > kSourceBlockSize) {
    s.fail(ErrorCode::misuse, "source block not the one requested");
    return;
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(s.block.data(), bytes.data(), bytes.size());
  s.block_length = bytes.size();
  s.block_number = block;
}

// The view points into the target buffer and is empty outside the output phase. Use it before the
// step that follows consume(), since the buffer is later overwritten.
std::span<const std::uint8_t> Decoder::output() const {
  const State& s = *state_;
  if (s.phase != State::Phase::output) return {};
  return {s.target.get(), static_cast<std::size_t>(s.target_length)};
}

// Only sets the flag; the window is retired by the next step().
void Decoder::consume() { state_->output_consumed = true; }

ErrorCode Decoder::error_code() const { return state_->code; }
const std::string& Decoder::error_text() const { return state_->text; }
// Counts finished windows only: a window is added in the step that answers window_finish, not when
// its output becomes ready.
std::uint64_t Decoder::total_output() const { return state_->total_output; }

}  // namespace standins::vcdiff
