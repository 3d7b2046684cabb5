#pragma once
// norv::resource_access::npi_data_builder joins the supported-devices data of a depot into one
// JSON document. The root file (a JSON object whose "files" lists "pipeline://" addresses of
// sub-files) and every sub-file are read through depot_file from the builder's depot folder; the
// sub-files, plain or individual capsule files, are merged in list order (merge rules below) and
// the document is kept as compact JSON text with its members in byte order.
//
// Merging a sub-file into the document: an object merges member by member (a null member removes
// that member), an array appends its elements, anything else replaces the value. So later
// sub-files override scalars, extend arrays and add or remove members. Elements are moved, never
// copied.
//
// The status tells whether every step succeeded: NOT_FOUND "File doesn't exist" for a missing
// root, UNAVAILABLE for a root of the wrong form or unreadable, DATA_LOSS for a skipped entry or
// sub-file (the last error set wins). A sub-file whose access key is missing is skipped with a
// warning only.
//
// Threads: every operation takes the builder's lock for its whole run, so one builder may be
// shared; the capsule-file callback runs under that lock and must not call back into the builder.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/stubs/status.h>
#include <nlohmann/json.hpp>

#include "foundation/uri/uri.h"
#include "pipeline/storage/pipeline_storage.h"

namespace norv::resource_access {

class npi_data_builder {
 public:
  using storage_ptr = std::shared_ptr<norv::pipeline::pipeline_read_only_storage>;
  using status = google::protobuf::util::Status;
  // Called with the storage, the depot folder and the decoded text of every non-empty sub-file
  // that was an individual capsule file, before the text is parsed. An exception it raises counts
  // as a failure of that sub-file.
  using capsule_file_callback =
      std::function<void(storage_ptr storage, const std::string& depot_folder, const std::string& content)>;

  npi_data_builder(storage_ptr storage, std::string depot_folder);
  virtual ~npi_data_builder() = default;
  npi_data_builder(const npi_data_builder&) = delete;
  npi_data_builder& operator=(const npi_data_builder&) = delete;

  void set_capsule_file_callback(capsule_file_callback callback);

  // Builds the document of `root`: false when the root file was missing, unreadable or of the
  // wrong form (result unchanged); true otherwise, also when sub-files failed (see get_status).
  bool proto_from_root_json_file(const norv::util::pipeline_uri& root);

  status get_status() const;
  // The compact JSON text of the last build; logs a warning first when the status is not OK.
  std::string get_result_string() const;

 private:
  bool files_from_root_json_file(const norv::util::pipeline_uri& root, std::vector<norv::util::pipeline_uri>& files);
  void json_from_split_json_files(const std::vector<norv::util::pipeline_uri>& files, nlohmann::json& document);
  static void merge_json(nlohmann::json& target, nlohmann::json&& source);

  mutable std::mutex lock_;
  storage_ptr storage_;
  std::string depot_folder_;
  status status_;
  std::string result_;
  capsule_file_callback callback_;
};

}  // namespace norv::resource_access
