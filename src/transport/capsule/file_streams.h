#pragma once
// The file ends of the capsule streams: file_reader, the buffered source at the start of every
// transform chain, and file_writer, the sink of decompress_file. Both own one C file stream,
// opened through norv::filesystem::open_file and closed when they go.
//
// Errors are io_exception: "Failed to open file", "Failed to read_size", "Read error:<errno>" and
// "Write error:<errno>" (the number follows the colon without a space). One thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <utility>

#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/path.h"
#include "transport/capsule/buffered_stream.h"

namespace norv::pipeline {

// Owns a C file stream opened with `mode`; throws io_exception "Failed to open file".
class file_handler {
 public:
  file_handler(const norv::filesystem::path& path, const char* mode);
  std::FILE* file() const { return file_.get(); }
  // Hands the stream over to the caller, who closes it; file() is null afterwards.
  norv::filesystem::unique_file release() { return std::move(file_); }

 private:
  norv::filesystem::unique_file file_;
};

class file_reader : public buffered_stream {
 public:
  // Opens `path` for binary reading; the first block may hold up to `buffer_size` bytes without
  // growing the vector.
  file_reader(const norv::filesystem::path& path, std::size_t buffer_size);

  // Reads up to `n` bytes into the block. False only once the end of the file was seen by an
  // earlier read; a read that meets the end returns true with the bytes it got (perhaps none).
  bool read(std::size_t n);
  // Four bytes straight from the file (not through the block) as a little-endian number.
  std::uint32_t read_size();
  // Whether a block was read since the last call; clears that mark.
  bool next() override;

 private:
  file_handler file_;
  bool end_of_file_ = false;
  bool block_read_ = false;
};

class file_writer {
 public:
  // Creates or truncates `path`.
  explicit file_writer(const norv::filesystem::path& path);
  void write(std::span<const std::uint8_t> bytes);
  // Flushes and closes the file, so that a failure of the last buffered write is reported
  // ("Write error:<errno>") instead of being lost in a destructor. Later writes are refused.
  void close();

 private:
  file_handler file_;
};

}  // namespace norv::pipeline
