#pragma once
// The exceptions of the pipeline storage. Look-ups of a key or an additional access group that
// is not stored throw storage_error's heirs; look-ups of an unknown depository, depot or usage
// throw pipeline_file_storage_exception. Nothing has changed when any of them is thrown.

#include <stdexcept>
#include <string>

namespace norv::pipeline {

class storage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Key <name> not found".
class key_not_found : public storage_error {
 public:
  explicit key_not_found(const std::string& key_name) : storage_error("Key " + key_name + " not found") {}
};

// "Can't find access group <uuid>".
class group_not_found : public storage_error {
 public:
  explicit group_not_found(const std::string& uuid) : storage_error("Can't find access group " + uuid) {}
};

// "Unknown depository : <build id>", "Unsupported depository usage" or
// "<depot name> : unknown depot in <build id>".
class pipeline_file_storage_exception : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

}  // namespace norv::pipeline
