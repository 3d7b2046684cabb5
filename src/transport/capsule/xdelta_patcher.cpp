/*
 * Applies a VCDIFF delta to a seekable source by answering the decoder's requests one step at a
 * time. The public patch() passes straight to impl, whose loop lets decoder.step() decide what
 * comes next: more delta, a source block, or writing finished output. Two lambdas do the reading
 * and keep the source position and the end-of-delta flag, all local to the call. One chunk is fed
 * before the loop starts, and the run ends normally when the decoder wants input after the last
 * chunk.
 */
#include "transport/capsule/xdelta_patcher.h"

#include <string>
#include <vector>

#include "logging/log.h"
#include "standins/vcdiff/decoder.h"
#include "transport/capsule/capsule_exceptions.h"

namespace norv::pipeline {
namespace {

namespace vcdiff = standins::vcdiff;
constexpr std::size_t k_chunk_size = vcdiff::kSourceBlockSize;

}  // namespace

class xdelta_patcher::impl {
 public:
  void patch(std::istream& source, std::istream& delta, std::ostream& output,
             const std::function<void(std::uint64_t)>& progress, std::uint64_t output_limit) {
    if (!source) throw xdelta_exception("Failed to initialize XDelta3");
    vcdiff::Decoder decoder(output_limit);
    std::vector<char> chunk(k_chunk_size);
    std::vector<char> block(vcdiff::kSourceBlockSize);
    std::uint64_t delta_read = 0;
    bool last_chunk_short = false;

    auto feed_next_chunk = [&] {
      delta.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto got = static_cast<std::size_t>(delta.gcount());
      // A short read is how the end of the delta is found, and feed() gets the result as its
      // second argument. A delta of exactly 16384 bytes fills the first chunk, so a second read of
      // 0 bytes has to follow before the end is known.
      last_chunk_short = got < chunk.size();
      delta_read += got;
      if (progress) progress(delta_read);
      decoder.feed({reinterpret_cast<const std::uint8_t*>(chunk.data()), got}, last_chunk_short);
    };
    // The position the source stream stands at after the last block read; a request for the
    // block that follows it (the common case of a long copy) needs no seek.
    std::uint64_t source_position = 0;
    bool source_position_known = false;
    auto provide_block = [&] {
      const std::uint64_t number = decoder.requested_block();
      const std::uint64_t offset = number * vcdiff::kSourceBlockSize;
      if (!source_position_known || source_position != offset) {
        // A read that ran into the end of the source leaves eofbit and failbit set, and seekg()
        // does not move while failbit stands.
        source.clear();
        source.seekg(static_cast<std::streamoff>(offset));
      }
      std::size_t got = 0;
      if (source) {
        source.read(block.data(), static_cast<std::streamsize>(block.size()));
        got = static_cast<std::size_t>(source.gcount());
      }
      // Block 6 of a 100000-byte source starts at 98304 and yields 1696 bytes; the short read
      // fails the stream, so the position counts as unknown and the next request seeks.
      source_position = offset + got;
      source_position_known = static_cast<bool>(source);
      decoder.provide_source_block(number, {reinterpret_cast<const std::uint8_t*>(block.data()), got});
    };

    feed_next_chunk();
    for (;;) {
      switch (decoder.step()) {
        case vcdiff::Step::need_input:
          if (last_chunk_short) return;
          feed_next_chunk();
          break;
        case vcdiff::Step::output_ready: {
          const auto bytes = decoder.output();
          output.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
          if (!output) throw xdelta_exception("Failed to write patched output");
          decoder.consume();
          break;
        }
        case vcdiff::Step::need_source_block:
          provide_block();
          break;
        case vcdiff::Step::got_header:
        case vcdiff::Step::window_start:
        case vcdiff::Step::window_finish:
          break;
        case vcdiff::Step::error: {
          const int code = static_cast<int>(decoder.error_code());
          NORV_LOG_ERROR("XDelta3 stream decode error %s %d\n", decoder.error_text().c_str(), code);
          throw xdelta_exception("XDelta library error " + decoder.error_text() + " " + std::to_string(code));
        }
      }
    }
  }
};

xdelta_patcher::xdelta_patcher() : impl_(std::make_unique<impl>()) {}
xdelta_patcher::~xdelta_patcher() = default;

void xdelta_patcher::patch(std::istream& source, std::istream& delta, std::ostream& output,
                           const std::function<void(std::uint64_t)>& progress, std::uint64_t output_limit) {
  impl_->patch(source, delta, output, progress, output_limit);
}

}  // namespace norv::pipeline
