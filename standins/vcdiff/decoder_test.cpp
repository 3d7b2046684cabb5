// Hand-made deltas: each header rule, instruction and limit of the decoder, and the pull protocol.

#include "standins/vcdiff/decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "delta_builder.h"
#include "standins/vcdiff/apply.h"

namespace standins::vcdiff {
namespace {

using testing::Bytes;
using testing::delta;
using testing::kAddExplicit;
using testing::kCopyHere;
using testing::kCopySelf;
using testing::kRunExplicit;
using testing::put_integer;
using testing::Window;

// The two overloads convert in opposite directions, so that deltas and results can both be written
// as plain strings in the tests.
Bytes text(const std::string& s) { return {s.begin(), s.end()}; }
std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

// An instruction section from opcodes and explicit sizes.
Bytes instructions(std::initializer_list<std::pair<std::uint8_t, std::uint64_t>> list) {
  // Each opcode gets a size after it, so this suits only opcodes whose table size is 0. After a
  // fixed-size opcode the decoder would take the size byte for the next opcode.
  Bytes out;
  for (const auto& [opcode, size] : list) {
    out.push_back(opcode);
    put_integer(out, size);
  }
  return out;
}

// The smallest useful window: one ADD that writes the whole string. Other tests start from it and
// change single fields.
Window add_window(const std::string& s) {
  return {
      .target_length = s.size(), .data = text(s), .instructions = instructions({{kAddExplicit, s.size()}})};
}

// The copy starts at position 2 with a distance of 2 and is longer than that distance, so it
// rereads bytes it has just written: "ab" grows by 10 to 12 bytes, and the RUN then repeats the
// third data byte.
TEST(Decoder, AddRunAndOverlappingCopyBuildTheTarget) {
  Window w{.target_length = 2 + 10 + 3,
           .data = text("ab-"),
           .instructions = instructions({{kAddExplicit, 2}, {kCopyHere, 10}, {kRunExplicit, 3}}),
           .addresses = {2}};  // HERE: two bytes back
  const ApplyResult result = apply_delta({}, delta({w}));
  EXPECT_EQ(result.error, ErrorCode::none) << result.error_text;
  EXPECT_EQ(text(result.target), "abababababab---");
}

TEST(Decoder, CopyRunsFromTheSourceSegmentIntoTheTarget) {
  // Address 2 in "abcd" + target: "cd" from the source, then "cd" from the target just written.
  Window w{.indicator = 0x01,
           .segment_length = 4,
           .segment_position = 0,
           .target_length = 4,
           .instructions = instructions({{kCopySelf, 4}}),
           .addresses = {2}};
  const ApplyResult result = apply_delta(text("abcd"), delta({w}));
  EXPECT_EQ(result.error, ErrorCode::none) << result.error_text;
  EXPECT_EQ(text(result.target), "cdcd");
  // With "abc" the copy gets one byte, at offset 2, and fails at offset 3. With no source at all
  // the very first block is already empty.
  EXPECT_EQ(apply_delta(text("abc"), delta({w})).error, ErrorCode::source_range);
  EXPECT_EQ(apply_delta({}, delta({w})).error, ErrorCode::source_range);
}

TEST(Decoder, SourceCopyAcrossBlocksAsksForEachBlock) {
  Bytes source(3 * kSourceBlockSize);
  // i * 7 alone repeats every 256 bytes; adding i / 251 breaks that period, so that bytes copied
  // from a wrong position are more likely to show.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  // The range begins 10 bytes before the end of block 0, covers block 1 entirely and ends 10 bytes
  // into block 2.
  const std::uint64_t start = kSourceBlockSize - 10, length = kSourceBlockSize + 20;
  Window w{.indicator = 0x01,
           .segment_length = length,
           .segment_position = start,
           .target_length = length,
           .instructions = instructions({{kCopySelf, length}}),
           .addresses = {0}};
  Decoder decoder;
  decoder.feed(delta({w}), true);
  std::vector<std::uint64_t> requested;
  Bytes target;
  // All input is flushed up front, so need_input can only mean that the delta has ended after a
  // complete window.
  for (Step s = decoder.step(); s != Step::need_input; s = decoder.step()) {
    ASSERT_NE(s, Step::error) << decoder.error_text();
    if (s == Step::need_source_block) {
      const std::uint64_t block = decoder.requested_block();
      requested.push_back(block);
      decoder.provide_source_block(block,
                                   std::span(source).subspan(block * kSourceBlockSize, kSourceBlockSize));
    } else if (s == Step::output_ready) {
      target.assign(decoder.output().begin(), decoder.output().end());
      decoder.consume();
    }
  }
  // One request for each block, in ascending order: a block is not asked for again while the copy
  // is still inside it.
  EXPECT_EQ(requested, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(target == Bytes(source.begin() + start, source.begin() + start + length));
}

// The segment position counts from the start of the output: 6 is the "w" of "hello world", and 5
// bytes from there reach its end at 11.
TEST(Decoder, TargetSegmentCopiesFromThePreviousWindow) {
  Window second{.indicator = 0x02,
                .segment_length = 5,
                .segment_position = 6,
                .target_length = 5,
                .instructions = instructions({{kCopySelf, 5}}),
                .addresses = {0}};
  const ApplyResult result = apply_delta({}, delta({add_window("hello world"), second}));
  EXPECT_EQ(result.error, ErrorCode::none) << result.error_text;
  EXPECT_EQ(text(result.target), "hello worldworld");

  // 8 + 5 = 13 lies beyond the 11 bytes of the previous window.
  second.segment_position = 8;  // runs past the previous window
  EXPECT_EQ(apply_delta({}, delta({add_window("hello world"), second})).error, ErrorCode::unsupported);
}

// Uses bit 0x04 twice with different meanings: in the file header it announces application data,
// here the three bytes "xyz", and in a window it announces a checksum. Neither may disturb the
// payload.
TEST(Decoder, ApplicationHeaderAndWindowChecksumAreSkipped) {
  Bytes d = testing::file_header(0x04);
  put_integer(d, 3);
  d.insert(d.end(), {'x', 'y', 'z'});
  Window w = add_window("payload");
  w.indicator = 0x04;
  w.append_to(d);
  const ApplyResult result = apply_delta({}, d);
  EXPECT_EQ(result.error, ErrorCode::none) << result.error_text;
  EXPECT_EQ(text(result.target), "payload");
}

// One row of the error table; the name is printed when its expectation fails.
struct BadDelta {
  const char* name;
  Bytes delta;
  ErrorCode expected;
};

std::vector<BadDelta> bad_deltas() {
  // Applies one change to an otherwise valid window of six bytes, so that each case differs from a
  // good delta only in what its lambda does.
  auto with = [](auto change) {
    Window w = add_window("abcdef");
    change(w);
    return delta({w});
  };
  Bytes truncated_body = delta({add_window("abcdef")});
  // Removes the last byte of the body while the header still promises it, so the decoder finds the
  // input flushed before the window is complete.
  truncated_body.pop_back();
  return {
      {"wrong_magic", {0xD6, 0xC3, 0xC4, 0x01, 0x00}, ErrorCode::bad_magic},
      {"wrong_magic_prefix", {0xD6, 0x00}, ErrorCode::bad_magic},
      {"empty", {}, ErrorCode::truncated},
      {"header_cut", {0xD6, 0xC3, 0xC4, 0x00}, ErrorCode::truncated},
      {"secondary_compression", delta({}, 0x01), ErrorCode::unsupported},
      {"code_table", delta({}, 0x02), ErrorCode::unsupported},
      {"unknown_header_bit", delta({}, 0x08), ErrorCode::malformed},
      {"delta_indicator", with([](Window& w) { w.delta_indicator = 1; }), ErrorCode::unsupported},
      {"source_and_target", with([](Window& w) { w.indicator = 0x03; }), ErrorCode::malformed},
      {"unknown_window_bit", with([](Window& w) { w.indicator = 0x10; }), ErrorCode::malformed},
      {"long_delta_length", with([](Window& w) { w.delta_length_adjustment = 1; }), ErrorCode::malformed},
      {"short_delta_length", with([](Window& w) { w.delta_length_adjustment = -1; }), ErrorCode::malformed},
      {"window_cut", truncated_body, ErrorCode::truncated},
      {"window_over_64_mib", with([](Window& w) { w.target_length = kMaxTargetWindow + 1; }),
       ErrorCode::limit_exceeded},
      {"add_past_data", with([](Window& w) {
         w.instructions = instructions({{kAddExplicit, 7}});
       }),
       ErrorCode::malformed},
      {"add_past_target", with([](Window& w) {
         // The data shrinks with the target, because a data section longer than the target would
         // already be refused in the header. That leaves the ADD of 6 bytes to fail against a
         // target of 5.
         w.target_length = 5;
         w.data.pop_back();
       }),
       ErrorCode::malformed},
      {"target_not_filled", with([](Window& w) { w.target_length = 7; }), ErrorCode::malformed},
      {"data_left_over", with([](Window& w) {
         // The target length grows too, so the 7 data bytes pass the header check. The ADD uses
         // only 6, and the mismatch is found when the instructions run out.
         w.data.push_back('!');
         w.target_length = 7;
       }),
       ErrorCode::malformed},
      {"copy_address_ahead", with([](Window& w) {
         w.instructions.insert(w.instructions.end(), {kCopySelf, 2});
         // The current position is 6 after the ADD, and an address has to be below it.
         w.addresses = {6};  // only 0..5 exist so far
         w.target_length = 8;
       }),
       ErrorCode::malformed},
      {"copy_without_address", with([](Window& w) {
         // The address section stays empty, so the COPY finds no byte to read its address from.
         w.instructions.insert(w.instructions.end(), {kCopySelf, 2});
         w.target_length = 8;
       }),
       ErrorCode::malformed},
      {"source_beyond_end", with([](Window& w) {
         w.indicator = 0x01;
         w.segment_length = 4;
         // The ADD succeeds and the copy gets source bytes 2 and 3 before it runs past the end, so
         // the error arises in the middle of a copy.
         w.segment_position = 2;  // the source has 4 bytes
         w.instructions.insert(w.instructions.end(), {kCopySelf, 4});
         w.addresses = {0};
         w.target_length = 10;
       }),
       ErrorCode::source_range},
      {"segment_position_overflow", with([](Window& w) {
         w.indicator = 0x01;
         w.segment_length = 4;
         // Adding the length of 4 wraps round to 2, which is less than the position.
         w.segment_position = UINT64_MAX - 1;
       }),
       ErrorCode::malformed},
      {"segment_length_wraps_addresses", with([](Window& w) {
         w.indicator = 0x01;
         w.segment_length = UINT64_MAX;
         // With position 0 the sum of position and length does not wrap, so it is the limit on the
         // segment length that refuses this window.
         w.segment_position = 0;
       }),
       ErrorCode::malformed},
      {"integer_too_long",
       {0xD6, 0xC3, 0xC4, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       ErrorCode::malformed},
  };
}

TEST(Decoder, MalformedDeltasGiveTheirErrors) {
  for (const BadDelta& bad : bad_deltas()) {
    // The source has four bytes, which the source_beyond_end case depends on.
    const ApplyResult result = apply_delta(text("abcd"), bad.delta, 1 << 20);
    EXPECT_EQ(result.error, bad.expected) << bad.name << ": " << result.error_text;
    EXPECT_FALSE(result.error_text.empty()) << bad.name;
    // Each case fails in its first window or before it, so no output may have been delivered.
    EXPECT_TRUE(result.target.empty()) << bad.name;
  }
}

// The largest accepted length, since the decoder refuses only what is above the limit. A RUN keeps
// the delta tiny: one data byte expands to the whole window.
TEST(Decoder, AWindowOfExactly64MiBIsDecoded) {
  Window w{.target_length = kMaxTargetWindow,
           .data = {'z'},
           .instructions = instructions({{kRunExplicit, kMaxTargetWindow}})};
  const ApplyResult result = apply_delta({}, delta({w}));
  EXPECT_EQ(result.error, ErrorCode::none) << result.error_text;
  ASSERT_EQ(result.target.size(), kMaxTargetWindow);
  EXPECT_EQ(result.target.front(), 'z');
  EXPECT_EQ(result.target.back(), 'z');
}

TEST(Decoder, TheMaximumCountsAllWindows) {
  const Bytes d = delta({add_window("12345"), add_window("6789")});
  EXPECT_EQ(text(apply_delta({}, d, 9).target), "123456789");
  // After the first window 8 - 5 = 3 bytes are left, so the second, with 4, is refused at its
  // header. The first has already reached the sink and stays in the result.
  const ApplyResult capped = apply_delta({}, d, 8);
  EXPECT_EQ(capped.error, ErrorCode::limit_exceeded);
  EXPECT_EQ(text(capped.target), "12345");
}

TEST(Decoder, StepsFollowThePullProtocol) {
  Decoder decoder;
  const Bytes d = delta({add_window("abc")});
  // Three correct magic bytes are a valid beginning, so the decoder asks for more instead of
  // reporting an error.
  decoder.feed(std::span(d).first(3), false);
  EXPECT_EQ(decoder.step(), Step::need_input);
  decoder.feed(std::span(d).subspan(3), true);
  EXPECT_EQ(decoder.step(), Step::got_header);
  EXPECT_EQ(decoder.step(), Step::window_start);
  EXPECT_EQ(decoder.step(), Step::output_ready);
  EXPECT_EQ(text(Bytes(decoder.output().begin(), decoder.output().end())), "abc");
  decoder.consume();
  EXPECT_EQ(decoder.step(), Step::window_finish);
  // After the flush the same answer means that the delta has ended.
  EXPECT_EQ(decoder.step(), Step::need_input);
  EXPECT_EQ(decoder.total_output(), 3u);
}

TEST(Decoder, ProtocolMisuseIsAnErrorThatStays) {
  const Bytes d = delta({add_window("abc")});
  Decoder unconsumed;
  unconsumed.feed(d, true);
  // Stops at the ready output without calling consume(), so the next step is the misuse.
  while (unconsumed.step() != Step::output_ready) {
  }
  EXPECT_EQ(unconsumed.step(), Step::error);
  EXPECT_EQ(unconsumed.error_code(), ErrorCode::misuse);
  // Stepping again must not leave the failed state.
  EXPECT_EQ(unconsumed.step(), Step::error);

  Decoder late_feed;
  late_feed.feed(d, true);
  // The first feed was a complete, flushed delta. The extra bytes alone cause the error, which
  // shows at the next step even though nothing has been decoded yet.
  late_feed.feed(d, false);
  EXPECT_EQ(late_feed.step(), Step::error);
  EXPECT_EQ(late_feed.error_code(), ErrorCode::misuse);
}

}  // namespace
}  // namespace standins::vcdiff
