#pragma once
// One ZIP archive entry and the two header records that describe it (the local file header in
// front of the entry's data and the central-directory header), as written by ZipWriter and read
// by ZipReader. All integers are little-endian; there is no ZIP64 record, so the field widths are
// the format's limits (kMaxEntries, kMaxNameLength, sizes and offsets below 4 GiB).
//
// A ZipEntry is a plain value owned by the writer or reader that made it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/expected.h"

namespace norv::zip {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;    // "PK\3\4"
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;  // "PK\1\2"
inline constexpr std::uint32_t kEndRecordSignature = 0x06054B50;      // "PK\5\6"
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndRecordSize = 22;
inline constexpr std::size_t kMaxEntries = 0xFFFF;
inline constexpr std::size_t kMaxNameLength = 0xFFFF;
inline constexpr std::uint64_t kMaxFieldValue = 0xFFFFFFFF;  // sizes and offsets are 32-bit fields

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

struct ZipEntry {
  ZipEntry() = default;
  ZipEntry(std::string entry_name, std::string entry_content)
      : name(std::move(entry_name)), content(std::move(entry_content)) {}

  std::uint16_t version_needed = 20;
  std::uint16_t flags = 0;
  std::uint16_t method = kMethodDeflate;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::string name;
  std::uint32_t local_header_offset = 0;
  std::string content;
};

// A read cursor over archive bytes that never reads past their end: a short read fails and
// leaves the cursor where it was.
class InputStream {
 public:
  explicit InputStream(std::string_view bytes) : bytes_(bytes) {}

  std::size_t position() const { return position_; }
  bool Seek(std::size_t position);
  bool Skip(std::size_t count) { return count <= bytes_.size() - position_ && Seek(position_ + count); }
  bool ReadU16(std::uint16_t& value);
  bool ReadU32(std::uint32_t& value);
  // The next `count` bytes, or nothing when fewer remain.
  bool ReadBytes(std::size_t count, std::string_view& bytes);

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

void AppendU16(std::string& out, std::uint16_t value);
void AppendU32(std::string& out, std::uint32_t value);
std::uint16_t LoadU16(const char* bytes);
std::uint32_t LoadU32(const char* bytes);

// Appends the entry's local header (central == false) or central-directory header (central ==
// true) to `out`. The name must fit its 16-bit length field (the writer checks before).
void WriteToStream(const ZipEntry& entry, std::string& out, bool central);

// Reads a local or central header at the stream's position into `entry` (method, CRC, sizes and
// name; the central header also gives the local-header offset) and moves past it.
utils::Expected<bool> ReadFromStream(ZipEntry& entry, InputStream& in, bool central);

}  // namespace norv::zip
