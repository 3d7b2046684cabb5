#pragma once
// ZipReader: reads entries out of a whole ZIP archive held in memory.
//
// The constructor copies the archive and indexes its central directory by entry name (byte-wise
// order; of duplicate names the later entry wins). It cannot fail: an archive whose directory
// cannot be read holds the entries read before the damage, or none. Methods 0 (stored) and 8
// (deflate) are extracted; the CRC is kept but not compared. Damaged input (cut short, wrong
// counts or signatures, a deflate stream that ends early) always gives an error, never partial
// content reported as complete. One thread at a time per reader.

#include <map>
#include <string>

#include "foundation/expected.h"
#include "logging/zip/zip_entry.h"

namespace norv::zip {

class ZipReader {
 public:
  explicit ZipReader(std::string archive);

  // Whether an entry of exactly this name exists; an error when the archive holds no entries.
  utils::Expected<bool> HasFile(const std::string& name) const;

  // The entry's uncompressed content.
  utils::Expected<std::string> ExtractFile(const std::string& name);

 private:
  utils::Expected<bool> FindAndReadCentralHeader();

  std::string archive_;
  std::map<std::string, ZipEntry> entries_;
};

// Whether an entry name is safe to use as a path below a target folder: relative, with "/"
// between non-empty levels, no "." or ".." level, no backslash, no drive prefix, no NUL byte.
bool IsSafeEntryName(const std::string& name);

// Reads the archive file at `path` (UTF-8) and extracts the entry `name` from it.
utils::Expected<std::string> ReadFileFromZipArchive(const std::string& path, const std::string& name);

}  // namespace norv::zip
