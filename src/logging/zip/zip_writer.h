#pragma once
// ZipWriter: builds a whole ZIP archive in memory from named byte strings.
//
// AddFile only records the entry; Finalize deflates every entry in the order of addition and
// returns the archive bytes (local headers with data, the central directory, the end record; no
// comments, extra fields or data descriptors). After Finalize, successful or not, the writer is
// closed and refuses everything. Entries the format cannot hold (more than 65,535 of them, names
// over 65,535 bytes, sizes or offsets of 4 GiB or more) are refused with an error, never written
// with truncated fields. One thread at a time per writer.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/expected.h"
#include "logging/zip/zip_entry.h"

namespace norv::zip {

class ZipWriter {
 public:
  ZipWriter();

  // Adds a copy of `content` under `name` (compared byte for byte, case-sensitive).
  utils::Expected<bool> AddFile(const std::string& name, const std::string& content);

  // The complete archive, or the first error; the writer is closed either way.
  utils::Expected<std::string> Finalize();

 private:
  std::optional<std::vector<ZipEntry>> entries_;  // in the order of addition; gone once closed
  std::unordered_set<std::string> names_;         // the names in entries_, for the duplicate test
};

}  // namespace norv::zip
