#pragma once
// norv::updates::npi_helper keeps the machine's supported-devices file, "devices.json" in the
// product's data folder, in line with the NPI data of the CURRENT depository's product depot
// ("pipeline://norvcorvidaplus/data/devices.json": a root file listing sub-files).
//
// The supported-devices data builder joins the sub-files; every sub-file that arrived packed is a
// device list whose pictures are unpacked in the depot folder on the way (each "thumbnail" file is
// replaced whole by its plain content, a flushed temporary file renamed over it). The joined text
// then replaces "devices.json" whole the same way while the machine-wide named mutex
// "CorvidaPlus_A7D4B139-F9F9-44A6-9F5D-7BC0A9B8B80F" is held, so that processes never see or make
// a torn file; nothing is written when the mutex cannot be taken.
//
// Failures are logged and reported (a dump archive and a crash-report event of the category
// "unpack_npi_data" or "store_npi_data"); update_supported_devices_json never raises for them.
//
// Threads: any thread; unpacking runs one at a time per process (a process-wide mutex), the write
// of "devices.json" one at a time per machine. A lock that cannot be taken is reported like a
// failed write.

#include <memory>
#include <string>

#include "pipeline/storage/pipeline_storage.h"

namespace norv::updates {

class npi_helper {
 public:
  using storage_ptr = std::shared_ptr<norv::pipeline::pipeline_read_only_storage>;

  // The machine-wide lock around the write of "devices.json".
  static constexpr const char* k_devices_mutex_name = "CorvidaPlus_A7D4B139-F9F9-44A6-9F5D-7BC0A9B8B80F";

  // Brings "devices.json" up to date from the storage's CURRENT depository.
  static void update_supported_devices_json(storage_ptr storage);

  // True with the joined JSON text in `output` when the NPI data could be built; false otherwise,
  // `output` unchanged.
  static bool unpack_devices_data(storage_ptr storage, std::string& output);

  // The builder's capsule-file callback: parses `content` as a device list and replaces every
  // picture it names (each device's, then each derivative's of every mode and interface, in
  // order). Raises std::runtime_error on the first failure.
  static void unpack_npi_thumbnails(storage_ptr storage, const std::string& depot_folder, const std::string& content);

  // Rewrites the depot file `address` names, in `depot_folder`, with its plain content: written to
  // a temporary file beside it, flushed and renamed over it, so that a failed write leaves the file
  // as it was. Raises std::runtime_error (or the depot file access's errors) on failure; a path
  // that leads out of the depot folder, or a write that fails, is "Can't replace the file <path>".
  static void replace_local_file(storage_ptr storage, const std::string& depot_folder, const std::string& address);
};

}  // namespace norv::updates
