/*
 * Builds a ZIP archive in memory in two stages: AddFile only checks and copies a content, and
 * Finalize does all the compression. Finalize takes the entries out of `entries_`, which closes
 * the writer for good, then appends each local header and its deflated data to one string,
 * followed by the central directory and the end record. CompressData fills in an entry's offset,
 * CRC and sizes, and the directory repeats them, so it can only be written afterwards.
 */
#include "logging/zip/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "logging/zip/huge_pages.h"
#include "logging/zip/zlib_error.h"

namespace norv::zip {
namespace {

constexpr char kClosed[] = "Zip writer already created output stream!";
// Deflate writes straight into the archive buffer in slices of this size.
constexpr std::size_t kOutputSlice = 64 * 1024;

utils::Error TooLarge(const std::string& what) {
  return utils::Unexpected("ZipWriter: " + what + " does not fit the ZIP format (4 GiB limit)!");
}

// Writes the entry's local header and deflated content at the end of `out`, then rewrites the
// header with the CRC and sizes.
utils::Expected<bool> CompressData(ZipEntry& entry, std::string& out) {
  z_stream stream{};
  // The window value -15 asks for raw deflate without zlib's own header and checksum, as ZIP
  // needs.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return utils::Unexpected("CompressData: Failed to deflateInit2()!");
  struct EndDeflate {
    z_stream* s;
    ~EndDeflate() { deflateEnd(s); }
  } end_deflate{&stream};

  if (out.size() > kMaxFieldValue) return TooLarge("offset of '" + entry.name + "'");
  const std::size_t header_offset = out.size();
  entry.local_header_offset = static_cast<std::uint32_t>(header_offset);
  // Holds the place; the CRC and sizes are not known yet.
  WriteToStream(entry, out, false);

  entry.crc32 = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(entry.content.data()), entry.content.size()));
  entry.uncompressed_size = static_cast<std::uint32_t>(entry.content.size());
  const std::size_t data_start = out.size();
  out.reserve(data_start + deflateBound(&stream, static_cast<uLong>(entry.content.size())));
  PreferHugePages(out.data(), out.capacity());

  // zlib counts input in 32-bit units: feed large contents in pieces.
  const auto* input = reinterpret_cast<const Bytef*>(entry.content.data());
  std::size_t input_left = entry.content.size();
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    if (stream.avail_in == 0 && input_left > 0) {
      const auto piece = static_cast<uInt>(std::min<std::size_t>(input_left, 1u << 30));
      stream.next_in = const_cast<Bytef*>(input);
      stream.avail_in = piece;
      input += piece;
      input_left -= piece;
    }
    const std::size_t before = out.size();
    // Growing may move the buffer, so next_out is taken afresh on each pass. If deflate leaves
    // 60,000 bytes of the slice unused, the second resize keeps 5,536.
    out.resize(before + kOutputSlice);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(kOutputSlice);
    // Z_FINISH waits until zlib has taken in all input; empty content gets it on the first pass.
    const int flush = (stream.avail_in == 0 && input_left == 0) ? Z_FINISH : Z_NO_FLUSH;
    result = deflate(&stream, flush);
    out.resize(before + kOutputSlice - stream.avail_out);
    if (result == Z_STREAM_ERROR || result == Z_BUF_ERROR) return ZlibError("CompressData: ", stream);
  }

  const std::size_t compressed_size = out.size() - data_start;
  if (compressed_size > kMaxFieldValue) return TooLarge("compressed size of '" + entry.name + "'");
  entry.compressed_size = static_cast<std::uint32_t>(compressed_size);
  // The name is unchanged, so this header has the placeholder's length and does not touch the data
  // after it.
  std::string header;
  WriteToStream(entry, header, false);
  std::memcpy(out.data() + header_offset, header.data(), header.size());
  return true;
}

}  // namespace

ZipWriter::ZipWriter() : entries_(std::in_place) {}

utils::Expected<bool> ZipWriter::AddFile(const std::string& name, const std::string& content) {
  if (!entries_) return utils::Unexpected(kClosed);
  if (names_.count(name) != 0) return utils::Unexpected("ZipWriter: cannot add the same file twice!");
  if (entries_->size() >= kMaxEntries) return utils::Unexpected("ZipWriter: too many files for one archive!");
  if (name.size() > kMaxNameLength) return utils::Unexpected("ZipWriter: file name is too long!");
  if (content.size() > kMaxFieldValue) return TooLarge("size of '" + name + "'");
  // Reached only after all checks, so a refused call changes nothing.
  names_.insert(name);
  std::string copy;
  copy.reserve(content.size());
  PreferHugePages(copy.data(), copy.capacity());
  copy.assign(content);
  entries_->emplace_back(name, std::move(copy));
  return true;
}

utils::Expected<std::string> ZipWriter::Finalize() {
  if (!entries_) return utils::Unexpected(kClosed);
  std::vector<ZipEntry> entries = std::move(*entries_);
  // Emptied before the work starts, so a Finalize that fails cannot be repeated.
  entries_.reset();
  names_.clear();

  std::string out;
  for (auto& entry : entries) {
    auto compressed = CompressData(entry, out);
    if (!compressed) return compressed.GetError();
    entry.content.clear();
    // Asks for the memory back once the content is compressed, as clear() alone would keep it.
    entry.content.shrink_to_fit();
  }
  const std::size_t directory_start = out.size();
  for (const auto& entry : entries) WriteToStream(entry, out, true);
  const std::size_t directory_end = out.size();
  // If the directory's end fits a 32-bit field, so do its start and size below.
  if (directory_end > kMaxFieldValue) return TooLarge("central directory");

  // AddFile stops at kMaxEntries (65,535), so the cast loses nothing.
  const auto count = static_cast<std::uint16_t>(entries.size());
  AppendU32(out, kEndRecordSignature);
  AppendU16(out, 0);  // number of this disk
  AppendU16(out, 0);  // disk where the central directory starts
  AppendU16(out, count);
  AppendU16(out, count);
  AppendU32(out, static_cast<std::uint32_t>(directory_end - directory_start));
  AppendU32(out, static_cast<std::uint32_t>(directory_start));
  AppendU16(out, 0);  // archive comment length
  return out;
}

}  // namespace norv::zip
