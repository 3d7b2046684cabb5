#pragma once
// norv::resource_access::depot_file: one file of an installed depot, addressed by
// "pipeline://<depot>/<path>", found in the depot's local folder and read as plain bytes.
//
// The folder given at construction decides where the file is looked for; of the address's depot
// name only its presence matters. A file is stored plain or as an individual capsule file; read
// hands back the plain content in both cases, decoding a capsule file with the access keys of the
// pipeline storage.
//
// The path part is joined to the folder and made canonical; a path that leads out of the folder
// (an absolute part, or a link inside the depot that points elsewhere) is "File not found in
// depot", so a caller can never be made to read a file outside the depot.
//
// A depot_file is made for one use by one thread; it touches no shared data but the storage.

#include <memory>
#include <ostream>
#include <string>

#include "foundation/filesystem/path.h"
#include "foundation/uri/uri.h"
#include "pipeline/storage/pipeline_storage.h"

namespace norv::resource_access {

class depot_file : public norv::util::pipeline_uri {
 public:
  // Performs no check and no file access.
  depot_file(const norv::util::pipeline_uri& address,
             std::shared_ptr<norv::pipeline::pipeline_read_only_storage> storage, std::string depot_folder);

  // Whether the file can be found; a failure is logged at warning level. Never raises.
  bool exists();

  // Writes the file's plain content to `output`: true when it was an individual capsule file and
  // was decoded, false when its bytes were copied unchanged. Raises on every failure:
  // capsule_exception ("Pipeline URI is not valid", "Depot folder not found", "File not found in
  // depot", "File is empty <path>", a malformed or multi-file capsule), the storage's
  // key_not_found, io_exception for a read error, filesystem_error. Output already written stays.
  bool read(std::ostream& output);

 private:
  norv::filesystem::path resolve_path();

  std::shared_ptr<norv::pipeline::pipeline_read_only_storage> storage_;
  std::string depot_folder_;
};

}  // namespace norv::resource_access
