#pragma once
// ZipReader: reads entries out of a whole ZIP archive held in memory.
//
// The constructor copies the archive and indexes its central directory by entry name (byte-wise
// order; of duplicate names the later entry wins). It cannot fail: an archive whose directory
// cannot be read holds the entries read before the damage, or none. Methods 0 (stored) and 8
// (deflate) are extracted; the CRC is kept but not compared. Damaged input (cut short, wrong
// counts or signatures, a deflate stream that ends early) always gives an error, never partial
// content reported as complete. The sizes in the headers are outside input: an entry that
// inflates past its declared size is damaged, and one extraction never yields more than the
// reader's extraction limit, so a small archive cannot exhaust memory. One thread at a time per
// reader.

#include <cstdint>
#include <map>
#include <string>

#include "foundation/expected.h"
#include "logging/zip/zip_entry.h"

namespace norv::zip {

// The most one extraction yields unless the caller sets another limit.
inline constexpr std::uint64_t kDefaultExtractLimit = 256 * 1024 * 1024;

class ZipReader {
 public:
  explicit ZipReader(std::string archive);

  // Whether an entry of exactly this name exists; an error when the archive holds no entries.
  utils::Expected<bool> HasFile(const std::string& name) const;

  // The entry's uncompressed content; an error when its declared size is above the limit.
  utils::Expected<std::string> ExtractFile(const std::string& name);

  // The largest content ExtractFile yields, in bytes (kDefaultExtractLimit until set).
  void SetExtractLimit(std::uint64_t bytes) { extract_limit_ = bytes; }

 private:
  utils::Expected<bool> FindAndReadCentralHeader();

  std::string archive_;
  std::map<std::string, ZipEntry> entries_;
  std::uint64_t extract_limit_ = kDefaultExtractLimit;
};

// Whether an entry name is safe to use as a path below a target folder: relative, with "/"
// between non-empty levels, no "." or ".." level, no backslash, no drive prefix, no NUL byte.
bool IsSafeEntryName(const std::string& name);

// Reads the archive file at `path` (UTF-8) and extracts the entry `name` from it, yielding at
// most `limit` bytes.
utils::Expected<std::string> ReadFileFromZipArchive(const std::string& path, const std::string& name,
                                                    std::uint64_t limit = kDefaultExtractLimit);

}  // namespace norv::zip
