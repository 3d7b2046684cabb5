// xz decompression: the whole-file decompressor and the decompressing transform, with the memory
// and output caps.

#include "transport/capsule/decompress_file.h"

#include <gtest/gtest.h>

#include <lzma.h>

#include <random>

#include "testing/capsule_fixture/capsule_fixture.h"
#include "testing/temp_system_root.h"
#include "transport/capsule/capsule_exceptions.h"
#include "transport/capsule/stream_test_support.h"

namespace norv::pipeline {
namespace {

namespace fixture = testing_support::capsule_fixture;
using testing::block_source;
using testing::pull_all;

// The fixed seed gives the same text on every run. Eight equally likely letters carry 3 bits per
// byte, so 100000 characters still need roughly 37500 bytes of xz data, enough to cut or damage in
// the middle.
std::string random_text(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string text(size, '\0');
  for (auto& c : text) c = static_cast<char>('a' + rng() % 8);  // compressible, not trivially
  return text;
}

// An xz stream whose LZMA2 dictionary claims 4 GiB: decoding it needs more memory than the cap.
std::string xz_with_huge_dictionary() {
  // Starts from a valid stream and changes just the dictionary size and the header checksum, so
  // that the memory limit is the only thing the decoder can object to.
  std::string xz = fixture::xz_compress("small");
  const std::size_t header = 12;  // the stream header
  // The first byte of an xz block header stores its size as a quarter less one: a value of 2 means
  // (2 + 1) * 4 = 12 bytes, checksum included.
  const std::size_t size = (static_cast<std::uint8_t>(xz[header]) + 1) * 4;
  std::size_t at = header + 2;
  const auto flags = static_cast<std::uint8_t>(xz[header + 1]);
  // In these variable-length integers a set top bit says that another byte follows; the loop also
  // steps over the last byte, whose top bit is clear.
  auto skip_vli = [&] {
    while (static_cast<std::uint8_t>(xz[at++]) & 0x80) {
    }
  };
  if (flags & 0x40) skip_vli();  // compressed size
  if (flags & 0x80) skip_vli();  // uncompressed size
  EXPECT_EQ(static_cast<std::uint8_t>(xz[at]), 0x21) << "the LZMA2 filter";
  // The filter id is at `at` and the size of its properties at `at + 1`, so the dictionary byte is
  // the third.
  xz[at + 2] = 40;  // dictionary size 4 GiB - 1
  // The checksum covers the header without its own last four bytes and is stored lowest byte
  // first. Left stale, it would make the decoder report corrupted data before it looked at the
  // memory need.
  const std::uint32_t crc =
      lzma_crc32(reinterpret_cast<const std::uint8_t*>(xz.data() + header), size - 4, 0);
  for (int i = 0; i < 4; ++i) xz[header + size - 4 + i] = static_cast<char>(crc >> (8 * i));
  return xz;
}

class DecompressFile : public testing_support::SystemRootTest {
 protected:
  std::string input(const std::string& bytes) { return root_.write_file("in.xz", bytes).string(); }
  std::string output() const { return (root_ / "out").string(); }
  std::string decompressed() const { return root_.read_file("out"); }

  // The xz_exception text of decompress_file on `bytes`, or "" when it succeeds.
  std::string failure_of(const std::string& bytes, std::uint64_t limit = xz_decompression::k_no_limit) {
    // Only xz_exception is turned into text; an io_exception from opening or writing a file
    // escapes and fails the test.
    try {
      decompress_file(input(bytes), output(), nullptr, limit);
      return "";
    } catch (const xz_exception& error) {
      return error.what();
    }
  }
};

TEST_F(DecompressFile, ConcatenatedStreamsDecodeAsOneAndProgressReachesTheTotal) {
  const std::string first = random_text(3 << 20, 1), second = "and a short second stream";
  std::vector<std::uint64_t> progress;
  decompress_file(input(fixture::xz_compress(first, 1) + fixture::xz_compress(second)), output(),
                  [&](std::uint64_t done) { progress.push_back(done); });
  EXPECT_EQ(decompressed(), first + second);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // The count runs on across both streams: 3145728 + 25 = 3145753 bytes.
  EXPECT_EQ(progress.back(), first.size() + second.size());
}

TEST_F(DecompressFile, ErrorsCarryTheDecodersMessages) {
  const std::string xz = fixture::xz_compress(random_text(100000, 2));
  EXPECT_EQ(failure_of("this is not xz data at all"),
            "LZMA Decompressor: File format not recognized, ensure this is a .xz file!");
  // Reading half a stream is no error by itself; the message comes from the stepping after
  // decoder.finish().
  EXPECT_EQ(failure_of(xz.substr(0, xz.size() / 2)), "LZMA Decompressor: File data is truncated/incomplete!");
  std::string corrupted = xz;
  // XOR with a non-zero value is sure to change the byte, and the middle of the file lies in
  // compressed data, away from the stream header that decides whether the format is recognized.
  corrupted[xz.size() / 2] ^= 0x55;
  EXPECT_EQ(failure_of(corrupted), "LZMA Decompressor: File data is corrupted!");
  EXPECT_EQ(failure_of(xz_with_huge_dictionary()), "LZMA Decompressor: Memory usage limit reached!");
}

TEST_F(DecompressFile, OutputStopsAtTheLimit) {
  const std::string text = random_text(2 << 20, 3);
  const std::string xz = fixture::xz_compress(text, 1);
  // The limit is inclusive: 2097151 stops the run, 2097152 lets the same data through.
  EXPECT_EQ(failure_of(xz, text.size() - 1), "LZMA Decompressor: Output exceeds the expected size!");
  EXPECT_EQ(failure_of(xz, text.size()), "");
  EXPECT_EQ(decompressed(), text);
}

TEST(DecompressionTransfo, PullsEverythingOutOfOneSmallBlockAcrossFullOutputs) {
  // 5 MiB from a few KiB of input: the decoder holds output beyond each 1 MiB block.
  const std::string text(5 << 20, 'z');
  auto upstream = std::make_shared<block_source>(std::deque<std::string>{fixture::xz_compress(text)});
  decompression_transfo transform(upstream);
  std::vector<std::size_t> sizes;
  EXPECT_EQ(pull_all(transform, &sizes), text);
  // Blocks of at most 1 MiB mean at least five pulls from a single input block, so the transform
  // must empty the decoder before it asks its upstream again.
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), std::size_t{1} << 20);
  // finish() comes after the ordinary pulls have run dry; the pull that follows yields no more
  // bytes but takes the decoder to its stream end.
  transform.finish();
  EXPECT_EQ(pull_all(transform), "");
  EXPECT_TRUE(transform.stream_end());
  EXPECT_THROW(transform.finish(), xz_exception) << "finish is allowed once";
}

TEST(DecompressionTransfo, StateCarriesOverBetweenPullSequencesAndFinishFindsTruncation) {
  const std::string text = random_text(300000, 4);
  const std::string xz = fixture::xz_compress(text);
  auto upstream = std::make_shared<block_source>(std::deque<std::string>{xz.substr(0, 1000)});
  decompression_transfo transform(upstream);
  // This sequence ends because the upstream has run out, not because the xz stream has ended. The
  // decoder keeps its state, so the bytes added next continue at offset 1000.
  std::string out = pull_all(transform);
  upstream->add(xz.substr(1000));
  out += pull_all(transform);
  transform.finish();
  out += pull_all(transform);
  EXPECT_EQ(out, text);

  // An xz stream ends in a 12-byte footer, so cutting 10 bytes leaves the content whole. The first
  // pull sequence therefore succeeds, and the loss shows only once finish() has announced that no
  // more input will come.
  auto cut = std::make_shared<block_source>(std::deque<std::string>{xz.substr(0, xz.size() - 10)});
  decompression_transfo truncated(cut);
  pull_all(truncated);
  truncated.finish();
  try {
    pull_all(truncated);
    FAIL() << "the xz data ended early";
  } catch (const xz_exception& error) {
    EXPECT_STREQ(error.what(), "LZMA Decompressor: File data is truncated/incomplete!");
  }
}

}  // namespace
}  // namespace norv::pipeline
