// The file ends of the capsule streams over real files.

#include "transport/capsule/file_streams.h"

#include <gtest/gtest.h>

#include "testing/temp_system_root.h"
#include "transport/capsule/capsule_exceptions.h"
#include "transport/capsule/stream_test_support.h"

namespace norv::pipeline {
namespace {

using testing::text_of;
using FileStreams = testing_support::SystemRootTest;

// Ten bytes are asked of a reader whose first block has room for 4, so the block also has to grow
// here.
TEST_F(FileStreams, ReadAtTheExactEndReportsTheEndOnlyOnTheNextRead) {
  file_reader reader(root_.write_file("ten", "0123456789").string(), 4);
  ASSERT_TRUE(reader.read(10));
  EXPECT_EQ(text_of(reader.buffer()), "0123456789");
  EXPECT_TRUE(reader.next());
  EXPECT_FALSE(reader.next()) << "a block is reported once";

  // The first read got all ten bytes it asked for and never ran into the end. This one gets 0
  // bytes, yet counts as a block, so next() is true below.
  ASSERT_TRUE(reader.read(10)) << "the end is met, not yet known";
  EXPECT_TRUE(reader.buffer().empty());
  EXPECT_TRUE(reader.next());

  EXPECT_FALSE(reader.read(10));
  EXPECT_FALSE(reader.next());
}

TEST_F(FileStreams, ShortReadKeepsTheBytesItGot) {
  file_reader reader(root_.write_file("five", "abcde").string(), 1);
  ASSERT_TRUE(reader.read(3));
  EXPECT_EQ(text_of(reader.buffer()), "abc");
  // Only 2 of the 8 bytes are left. This short read already meets the end, so the next one is
  // false without an empty block in between.
  ASSERT_TRUE(reader.read(8));
  EXPECT_EQ(text_of(reader.buffer()), "de");
  EXPECT_FALSE(reader.read(8));
}

TEST_F(FileStreams, ReadSizeIsLittleEndianAndNeedsFourBytes) {
  // Seven bytes make one whole size and three left over. The first four, 10 01 17 20, read lowest
  // byte first as 0x20170110.
  file_reader reader(root_.write_file("sizes", std::string("\x10\x01\x17\x20\x01\x02\x03", 7)).string(), 16);
  EXPECT_EQ(reader.read_size(), 0x20170110u);
  EXPECT_FALSE(reader.next()) << "read_size bypasses the block";
  try {
    reader.read_size();
    FAIL() << "three bytes are not a size";
  } catch (const io_exception& error) {
    EXPECT_STREQ(error.what(), "Failed to read_size");
  }
}

TEST_F(FileStreams, OpenFailuresAreIoExceptions) {
  // The unary plus turns both lambdas into plain function pointers of one type, which the braced
  // list needs. The writer would create a missing file, so its path lies below a missing folder.
  for (const auto& attempt : {+[](const std::string& p) { file_reader(p, 1); },
                              +[](const std::string& p) { file_writer{p + "/below/missing"}; }}) {
    try {
      attempt((root_ / "missing").string());
      FAIL();
    } catch (const io_exception& error) {
      EXPECT_STREQ(error.what(), "Failed to open file");
    }
  }
}

// /dev/full accepts the open and fails every write with ENOSPC (28): a large write fails at
// once, a small buffered one when the file is closed, never silently.
TEST(FileWriter, FullDeviceFailsWithWriteErrorAndErrno) {
  {
    file_writer writer("/dev/full");
    const std::vector<std::uint8_t> large(1 << 20, 'x');
    try {
      writer.write(large);
      FAIL() << "a write larger than the stream buffer reaches the device";
    } catch (const io_exception& error) {
      EXPECT_STREQ(error.what(), "Write error:28");
    }
  }
  file_writer writer("/dev/full");
  const std::vector<std::uint8_t> small(10, 'x');
  // Ten bytes fit the stream's buffer, so this write succeeds.
  writer.write(small);
  try {
    writer.close();
    FAIL() << "the buffered bytes cannot be flushed";
  } catch (const io_exception& error) {
    EXPECT_STREQ(error.what(), "Write error:28");
  }
}

TEST_F(FileStreams, WriterCreatesAndTruncates) {
  const auto path = root_.write_file("out", "old content that is longer");
  // Without truncation the file would end as "new content that is longer".
  file_writer writer(path.string());
  const std::string text = "new";
  writer.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  writer.close();
  EXPECT_EQ(root_.read_file("out"), "new");
}

}  // namespace
}  // namespace norv::pipeline
