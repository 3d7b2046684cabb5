/*
 * Checks the stream copy on a written stream, a null stream and an empty one, including the logged
 * errors and the lock count left behind.
 */
#include "platform/memory_stream.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace {

namespace up = norv::util::platform;

TEST(MemoryStream, CopiesWhatWasWritten) {
  testing_support::LogCapture log;
  win::IStream* stream = nullptr;
  ASSERT_EQ(win::CreateStreamOnHGlobal(nullptr, win::TRUE, &stream), win::S_OK);
  // The length is explicit because the text holds a null byte: 8 signature bytes, the null and 4
  // letters make 13, where a plain literal would stop at 8.
  const std::string png("\x89PNG\r\n\x1a\n\0data", 13);
  ASSERT_EQ(stream->Write(png.data(), static_cast<win::ULONG>(png.size()), nullptr), win::S_OK);
  // Old content shows that the copy replaces the string and does not append to it.
  std::string bytes = "old";
  EXPECT_TRUE(up::istream_to_bytes(stream, bytes));
  EXPECT_EQ(bytes, png);
  // The locker let go: the block can be locked and unlocked again.
  win::HGLOBAL memory = nullptr;
  ASSERT_EQ(win::GetHGlobalFromStream(stream, &memory), win::S_OK);
  {
    const up::GlobalMemoryLocker locker(memory);
    EXPECT_TRUE(locker.locked);
    EXPECT_EQ(locker.size, png.size());
  }
  EXPECT_FALSE(win::GlobalUnlock(memory));  // no lock left over
  stream->Release();
  EXPECT_TRUE(log.empty());
}

TEST(MemoryStream, FailuresAreLoggedAndLeaveTheBytes) {
  testing_support::LogCapture log;
  std::string bytes = "kept";
  EXPECT_FALSE(up::istream_to_bytes(nullptr, bytes));
  // The number is 0x80070057 (E_INVALIDARG) printed as a signed value.
  EXPECT_TRUE(log.contains(spdlog::level::err, "Get HGlobal from stream failed. Result: -2147024809!\n"));

  win::IStream* empty = nullptr;
  ASSERT_EQ(win::CreateStreamOnHGlobal(nullptr, win::TRUE, &empty), win::S_OK);
  EXPECT_FALSE(up::istream_to_bytes(empty, bytes));  // nothing written: the block cannot be locked
  EXPECT_TRUE(log.contains(spdlog::level::err, "Lock memory failed to fetch data!\n"));
  EXPECT_EQ(bytes, "kept");
  empty->Release();
}

}  // namespace
