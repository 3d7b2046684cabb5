#pragma once
// The reader of depot capsules and individual files (the containers are described in
// capsule_format.h). A reader serves one container and one purpose:
//
//   capsule:          unpack(depot folder) writes every file of the manifest below the folder
//                     and returns the manifest's entries;
//   individual file:  is_individual_file() may be asked first, then extract_individual_file(out)
//                     decodes the one payload into a stream.
//
// unpack reads the magic itself and must not follow is_individual_file. Blocks are read in pieces
// of at most 8 MiB and each decoded piece is written at once, so memory stays bounded; a file that
// cannot be written completely is removed and ends the unpack. Errors are the capsule
// exceptions (capsule_exceptions.h), nlohmann::json's type errors for manifest or header members
// of the wrong type, whatever the key look-up throws for a missing key, and
// norv::filesystem::filesystem_error when a folder for an entry cannot be created. Files already
// written stay; the caller removes the depot folder after a failure.
//
// A reader belongs to one thread at a time; different readers share only the key look-up.

#include <memory>
#include <ostream>
#include <vector>

#include "foundation/filesystem/path.h"
#include "transport/capsule/capsule_entry.h"
#include "transport/capsule/content_key_lookup.h"

namespace norv::pipeline {

class iceberg_unpacker_impl;

class iceberg_unpacker {
 public:
  // Opens the container (io_exception "Failed to open file"); reads nothing yet. `key_storage`
  // finds the key a header names; it may be empty when no container needs one.
  iceberg_unpacker(const norv::filesystem::path& file, content_key_lookup key_storage);
  ~iceberg_unpacker();
  iceberg_unpacker(const iceberg_unpacker&) = delete;
  iceberg_unpacker& operator=(const iceberg_unpacker&) = delete;

  std::vector<capsule_entry> unpack(const norv::filesystem::path& depot_folder);
  // Whether the container is an individual file; throws capsule_exception "Is a capsule, not an
  // individual file" for either capsule form. Reads the magic once.
  bool is_individual_file();
  void extract_individual_file(std::ostream& out);

 private:
  std::unique_ptr<iceberg_unpacker_impl> impl_;
};

}  // namespace norv::pipeline
