/*
 * Reads and writes whole files through C streams and turns failures into io_exception. On the
 * reading side the owner calls read(n) to fill the block, and next() then hands that block to a
 * transform once, without touching the file. On the writing side close() must be called to learn
 * of errors that appear only when buffered data is flushed.
 */
#include "transport/capsule/file_streams.h"

#include <cerrno>
#include <string>

#include "transport/capsule/capsule_exceptions.h"

namespace norv::pipeline {
namespace {

std::string with_errno(const char* prefix, int error) { return prefix + std::to_string(error); }

}  // namespace

file_handler::file_handler(const norv::filesystem::path& path, const char* mode)
    : file_(norv::filesystem::open_file(path, mode)) {
  if (!file_) throw io_exception("Failed to open file");
}

file_reader::file_reader(const norv::filesystem::path& path, std::size_t buffer_size)
    : buffered_stream(buffer_size), file_(path, "rb") {}

bool file_reader::read(std::size_t n) {
  if (end_of_file_) {
    block_read_ = false;
    return false;
  }
  buffer_.resize(n);
  errno = 0;
  const std::size_t got = std::fread(buffer_.data(), 1, n, file_.file());
  if (std::ferror(file_.file())) throw io_exception(with_errno("Read error:", errno));
  // A short read is trimmed, as the rest of the resized block was never written. With n = 4 a
  // 10-byte file gives 4, 4 and 2 bytes; an 8-byte file gives 4, 4 and then an empty block, still
  // with true, before false.
  if (got < n) {
    buffer_.resize(got);
    end_of_file_ = std::feof(file_.file()) != 0;
  }
  block_read_ = true;
  return true;
}

std::uint32_t file_reader::read_size() {
  std::uint8_t bytes[4];
  errno = 0;
  const std::size_t got = std::fread(bytes, 1, sizeof bytes, file_.file());
  if (std::ferror(file_.file())) throw io_exception(with_errno("Read error:", errno));
  if (got != sizeof bytes) throw io_exception("Failed to read_size");
  // Assembled byte by byte, so the host's byte order does not matter: 10 01 17 20 gives
  // 0x20170110.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool file_reader::next() {
  const bool made = block_read_;
  block_read_ = false;
  return made;
}

file_writer::file_writer(const norv::filesystem::path& path) : file_(path, "wb") {}

void file_writer::write(std::span<const std::uint8_t> bytes) {
  if (!file_.file()) throw io_exception(with_errno("Write error:", EBADF));
  errno = 0;
  const std::size_t put = std::fwrite(bytes.data(), 1, bytes.size(), file_.file());
  if (put != bytes.size() || std::ferror(file_.file())) throw io_exception(with_errno("Write error:", errno));
}

void file_writer::close() {
  // Ownership is given up before fclose, so the destructor cannot close the same handle again.
  std::FILE* file = file_.release().release();
  if (!file) return;
  errno = 0;
  const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
  // Saved because fclose may change errno. The file is closed even after a failed flush, and the
  // flush error is the one reported.
  const int flush_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!flushed) throw io_exception(with_errno("Write error:", flush_error));
  if (!closed) throw io_exception(with_errno("Write error:", errno));
}

}  // namespace norv::pipeline
