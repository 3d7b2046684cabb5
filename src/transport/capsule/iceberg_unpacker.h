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
// exceptions (capsule_exceptions.h), the key storage's key_not_found for a key it does not hold,
// and norv::filesystem::filesystem_error when a folder for an entry cannot be created. A header
// or manifest that is not JSON, nests deeper than 64 levels or holds a number beyond a double's
// range fails with capsule_exception "Failed to parse header!"; members of the wrong type, or
// missing, with a capsule_exception carrying the JSON library's type error text. Files already
// written stay; the caller removes the depot folder after a failure.
//
// A reader belongs to one thread at a time; different readers share only the key storage, which
// any thread may ask.

#include <memory>
#include <ostream>
#include <vector>

#include "foundation/filesystem/path.h"
#include "pipeline/storage/pipeline_storage.h"
#include "transport/capsule/capsule_entry.h"

namespace norv::pipeline {

class iceberg_unpacker_impl;

class iceberg_unpacker {
 public:
  // Opens the container (io_exception "Failed to open file"); reads nothing yet. The key a header
  // names is looked up in `key_storage` (get_key); it may be null when no container needs one,
  // and a header that names a key then fails with capsule_exception "Null key storage".
  iceberg_unpacker(const norv::filesystem::path& file, std::shared_ptr<pipeline_read_only_storage> key_storage);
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
