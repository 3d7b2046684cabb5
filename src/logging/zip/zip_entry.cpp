/*
 * Converts ZIP header records to and from bytes, using little-endian helpers and a bounds-checked
 * cursor. Writing appends the fields in format order to a string; reading checks the signature,
 * takes the fixed part as one block, picks fields by offset and then takes the variable-length
 * tail. A failed header read puts the cursor back at the header's start, so the caller can tell
 * where it stood.
 */
#include "logging/zip/zip_entry.h"

namespace norv::zip {

bool InputStream::Seek(std::size_t position) {
  // The end itself is a valid position; a later read of one byte or more then fails.
  if (position > bytes_.size()) return false;
  position_ = position;
  return true;
}

std::uint16_t LoadU16(const char* bytes) {
  // Plain char may be signed, and a byte such as 0x80 would spread its sign bit over the result.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t LoadU32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not overflow int.
  // The bytes 50 4B 03 04 give 0x04034B50.
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

bool InputStream::ReadU16(std::uint16_t& value) {
  std::string_view bytes;
  if (!ReadBytes(2, bytes)) return false;
  value = LoadU16(bytes.data());
  return true;
}

bool InputStream::ReadU32(std::uint32_t& value) {
  std::string_view bytes;
  if (!ReadBytes(4, bytes)) return false;
  value = LoadU32(bytes.data());
  return true;
}

bool InputStream::ReadBytes(std::size_t count, std::string_view& bytes) {
  // position_ never exceeds the size, so the subtraction cannot wrap, whereas position_ + count
  // could for a huge count.
  if (count > bytes_.size() - position_) return false;
  // A view into the archive bytes, valid only as long as they are.
  bytes = bytes_.substr(position_, count);
  position_ += count;
  return true;
}

void AppendU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void AppendU32(std::string& out, std::uint32_t value) {
  AppendU16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  AppendU16(out, static_cast<std::uint16_t>(value >> 16));
}

void WriteToStream(const ZipEntry& entry, std::string& out, bool central) {
  const auto name_length = static_cast<std::uint16_t>(entry.name.size() & 0xFFFF);
  if (central) {
    AppendU32(out, kCentralHeaderSignature);
    AppendU16(out, 0);  // version made by
  } else {
    AppendU32(out, kLocalHeaderSignature);
  }
  AppendU16(out, entry.version_needed);
  AppendU16(out, 0);  // general-purpose flags
  AppendU16(out, entry.method);
  AppendU16(out, 0);  // time
  AppendU16(out, 0);  // date
  AppendU32(out, entry.crc32);
  AppendU32(out, entry.compressed_size);
  AppendU32(out, entry.uncompressed_size);
  AppendU16(out, name_length);
  AppendU16(out, 0);  // extra field length
  // These 14 bytes and the 2 of "version made by" are what makes the central header 46 bytes
  // against 30.
  if (central) {
    AppendU16(out, 0);  // file comment length
    AppendU16(out, 0);  // disk number start
    AppendU16(out, 0);  // internal attributes
    AppendU32(out, 0);  // external attributes
    AppendU32(out, entry.local_header_offset);
  }
  out.append(entry.name);
}

utils::Expected<bool> ReadFromStream(ZipEntry& entry, InputStream& in, bool central) {
  const std::size_t start = in.position();
  std::uint32_t signature = 0;
  if (!in.ReadU32(signature) || signature != (central ? kCentralHeaderSignature : kLocalHeaderSignature)) {
    in.Seek(start);
    return utils::Unexpected(central ? "ReadFromStream : Did not find global header signature"
                                     : "ReadFromStream : Did not find local header signature");
  }
  std::string_view fixed;
  // The 4 signature bytes are already consumed, leaving 26 or 42.
  if (!in.ReadBytes((central ? kCentralHeaderSize : kLocalHeaderSize) - 4, fixed)) {
    in.Seek(start);
    return utils::Unexpected("ReadFromStream : Header is cut short");
  }
  // Offsets below are relative to the end of the signature.
  const std::size_t shift = central ? 2 : 0;  // the central header has "version made by" first
  const char* f = fixed.data();
  // From here the entry is changed even if the tail turns out short; only the name waits for a
  // complete header.
  entry.method = LoadU16(f + shift + 4);
  entry.crc32 = LoadU32(f + shift + 10);
  entry.compressed_size = LoadU32(f + shift + 14);
  entry.uncompressed_size = LoadU32(f + shift + 18);
  const std::uint16_t name_length = LoadU16(f + shift + 22);
  const std::uint16_t extra_length = LoadU16(f + shift + 24);
  std::uint16_t comment_length = 0;
  if (central) {
    // Fields found only in the central header, so these offsets already include the shift.
    comment_length = LoadU16(f + 28);
    entry.local_header_offset = LoadU32(f + 38);
  }
  std::string_view name;
  // After a local header this leaves the cursor on the first byte of the entry's data, where the
  // reader's extraction continues.
  if (!in.ReadBytes(name_length, name) || !in.Skip(extra_length) || !in.Skip(comment_length)) {
    in.Seek(start);
    return utils::Unexpected("ReadFromStream : Header is cut short");
  }
  entry.name.assign(name);
  return true;
}

}  // namespace norv::zip
