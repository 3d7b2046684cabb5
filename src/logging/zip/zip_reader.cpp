#include "logging/zip/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "foundation/filesystem/operations.h"
#include "logging/zip/huge_pages.h"
#include "logging/zip/zlib_error.h"

namespace norv::zip {
namespace {

// 22-byte end record plus the longest archive comment.
constexpr std::size_t kEndRecordSearchWindow = kEndRecordSize + 0xFFFF;
// Inflate writes straight into the content in slices of this size: zlib copies the last 32 KiB
// of every call's output into its window, so each slice is large against that copy, yet small
// enough that the zeros resize() writes are still in the cache when inflate overwrites them.
constexpr std::size_t kInflateSlice = 1024 * 1024;
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// The position of the end record: the "PK\5\6" nearest the end whose comment fits in the bytes
// that follow it. Entry data (a stored archive, say) may hold the same four bytes further up.
std::optional<std::size_t> FindEndRecord(std::string_view archive, std::size_t window) {
  const std::size_t window_start = archive.size() - window;
  if (archive.size() < kEndRecordSize) return std::nullopt;
  for (std::size_t pos = archive.size() - kEndRecordSize + 1; pos-- > window_start;) {
    if (LoadU32(archive.data() + pos) != kEndRecordSignature) continue;
    const std::size_t comment_length = LoadU16(archive.data() + pos + 20);
    if (pos + kEndRecordSize + comment_length <= archive.size()) return pos;
  }
  return std::nullopt;
}

utils::Expected<bool> UncompressStored(ZipEntry& entry, InputStream& in) {
  std::string_view data;
  if (!in.ReadBytes(entry.uncompressed_size, data))
    return utils::Unexpected("UncompressData : Failed to read stored data!");
  entry.content.assign(data);
  return true;
}

// Inflates no further than the declared size: more output is damage (or a bomb), not content.
utils::Expected<bool> UncompressDeflated(ZipEntry& entry, InputStream& in) {
  std::string_view compressed;
  if (!in.ReadBytes(entry.compressed_size, compressed))
    return utils::Unexpected("UncompressData : Failed to read compressed data!");

  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return ZlibError("UncompressData: ", stream);
  struct EndInflate {
    z_stream* s;
    ~EndInflate() { inflateEnd(s); }
  } end_inflate{&stream};

  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  const std::size_t declared = entry.uncompressed_size;
  std::string content;
  // Deflate yields at most 1032 bytes per input byte, so a declared size beyond that is a lie that
  // must not turn a few bytes of archive into a large allocation; growth past it is by slices.
  // One byte beyond the declared size is room enough to tell that the entry overruns it; it is
  // reserved too, so that an honest entry is inflated without moving what was already written.
  content.reserve(std::min<std::uint64_t>(std::uint64_t{declared} + 1,
                                          std::uint64_t{compressed.size()} * kMaxDeflateRatio + 1));
  PreferHugePages(content.data(), content.capacity());
  for (;;) {
    const std::size_t before = content.size();
    const std::size_t slice = std::min(kInflateSlice, declared + 1 - before);
    content.resize(before + slice);
    stream.next_out = reinterpret_cast<Bytef*>(content.data() + before);
    stream.avail_out = static_cast<uInt>(slice);
    const int result = inflate(&stream, Z_NO_FLUSH);
    content.resize(before + slice - stream.avail_out);
    if (content.size() > declared)
      return utils::Unexpected("UncompressData : Entry inflates past its declared size!");
    switch (result) {
      case Z_STREAM_END:
        entry.content = std::move(content);
        return true;
      case Z_OK:
        continue;
      case Z_STREAM_ERROR:
        return utils::Unexpected("UncompressData : Stream error!");
      case Z_BUF_ERROR:
        // No progress was possible: all compressed bytes are used and the stream has not ended.
        return utils::Unexpected("UncompressData : Compressed data ended before the end of the stream!");
      default:  // Z_NEED_DICT, Z_DATA_ERROR, Z_MEM_ERROR
        return ZlibError("UncompressData: ", stream);
    }
  }
}

utils::Expected<bool> UncompressData(ZipEntry& entry, InputStream& in, std::uint64_t limit) {
  if (!in.Seek(entry.local_header_offset))
    return utils::Unexpected("ReadFromStream : Did not find local header signature");
  auto header = ReadFromStream(entry, in, false);
  if (!header) return header;
  if (entry.uncompressed_size > limit)
    return utils::Unexpected("UncompressData : Entry is larger than the extraction limit!");
  switch (entry.method) {
    case kMethodStored:
      return UncompressStored(entry, in);
    case kMethodDeflate:
      return UncompressDeflated(entry, in);
    default:
      return utils::Unexpected("UncompressData : Unrecognized compression type!");
  }
}

}  // namespace

ZipReader::ZipReader(std::string archive) : archive_(std::move(archive)) {
  // The outcome is not reported: a damaged directory leaves the entries read before the damage.
  (void)FindAndReadCentralHeader();
}

utils::Expected<bool> ZipReader::FindAndReadCentralHeader() {
  InputStream in(archive_);
  const std::size_t window = std::min(archive_.size(), kEndRecordSearchWindow);
  if (window < 1) return utils::Unexpected("FindAndReadCentralHeader: Invalid read buffer size");
  const auto end_record = FindEndRecord(archive_, window);
  if (!end_record) return utils::Unexpected("FindAndReadCentralHeader: Failed to find zip header");

  const char* record = archive_.data() + *end_record;
  const std::uint16_t this_disk = LoadU16(record + 4);
  const std::uint16_t directory_disk = LoadU16(record + 6);
  if (this_disk != directory_disk || this_disk != 0)
    return utils::Unexpected("FindAndReadCentralHeader: Multiple disk zip files are not supported");
  const std::uint16_t entries_on_disk = LoadU16(record + 8);
  const std::uint16_t total_entries = LoadU16(record + 10);
  if (entries_on_disk != total_entries)
    return utils::Unexpected("FindAndReadCentralHeader: Multi disk zip files are not supported");
  const std::uint32_t directory_offset = LoadU32(record + 16);

  if (!in.Seek(directory_offset))
    return utils::Unexpected("ReadFromStream : Did not find global header signature");
  for (std::uint16_t i = 0; i < entries_on_disk; ++i) {
    ZipEntry entry;
    auto read = ReadFromStream(entry, in, true);
    if (!read) return read;
    std::string name = entry.name;
    entries_.insert_or_assign(std::move(name), std::move(entry));
  }
  return true;
}

utils::Expected<bool> ZipReader::HasFile(const std::string& name) const {
  if (entries_.empty()) return utils::Unexpected("No files found in the ZIP archive.");
  return entries_.count(name) != 0;
}

utils::Expected<std::string> ZipReader::ExtractFile(const std::string& name) {
  auto found = entries_.find(name);
  if (found == entries_.end()) return utils::Unexpected("Cannot extract unknown file!");
  if (!IsSafeEntryName(name))
    return utils::Unexpected("Cannot extract a file whose name is not a safe relative path!");
  ZipEntry& entry = found->second;
  InputStream in(archive_);
  auto result = UncompressData(entry, in, extract_limit_);
  if (!result) return result.GetError();
  return std::move(entry.content);
}

bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // "C:..." drive prefix
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('/', start);
    const std::string_view level = std::string_view(name).substr(start, end - start);
    // A trailing "/" names a folder entry; any other empty level is not allowed.
    if (level.empty() && end != std::string::npos) return false;
    if (level == "." || level == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

utils::Expected<std::string> ReadFileFromZipArchive(const std::string& path, const std::string& name,
                                                    std::uint64_t limit) {
  const norv::filesystem::path file(path);
  std::error_code ec;
  // Only a regular file is read: a folder has no content to take.
  auto bytes = norv::filesystem::is_regular_file(file, ec) ? norv::filesystem::read_file(file) : std::nullopt;
  if (!bytes) return utils::Unexpected("Failed to read zip archive: " + path);
  ZipReader reader(std::move(*bytes));
  reader.SetExtractLimit(limit);
  auto has = reader.HasFile(name);
  if (!has) return has.GetError();
  return reader.ExtractFile(name);
}

}  // namespace norv::zip
