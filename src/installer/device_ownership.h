#pragma once
// The device ownership store: per device model id, whether the product owns that device, kept in
// memory and persisted in "CrossSupportedDevices.json" (norv::paths::cross_supported_devices_path).
//
// The file is one JSON object of booleans, dumped with 2-space indentation, names in byte order,
// non-ASCII written as it is and no final line break; a store never loaded nor set writes "null".
// Any JSON text of at most 64 levels reads (deeper text is refused as invalid); a name whose value
// is not a boolean answers true, like an absent one. The file is printed from what was read, so a
// bounded depth keeps its size in proportion to the document.
//
// The store never writes by itself: a change stays in memory until write_to_disk. Callers load
// the file (load_from_disk(false)) before their first change, so that a write never replaces
// answers stored on disk with an empty map.
//
// One store per process (get_device_ownership); every operation may be called from any thread.

#include <string>

#include <nlohmann/json.hpp>

#include "installer/file_store.h"

namespace norv::installer {

class device_ownership_interface {
 public:
  virtual ~device_ownership_interface() = default;
  virtual void set_device_owner(const std::string& model_id, bool owned) = 0;
  virtual bool get_device_owner(const std::string& model_id) = 0;
  virtual bool exists_on_disk() = 0;
  virtual bool load_from_disk(bool force) = 0;
  virtual bool write_to_disk() = 0;
  virtual void invalidate() = 0;
};

class device_ownership_impl : public device_ownership_interface {
 public:
  static device_ownership_impl& instance();

  // Sets the model's answer in memory; raises the JSON type error when the document read from the
  // file is neither null nor an object (it is then unchanged).
  void set_device_owner(const std::string& model_id, bool owned) override;
  // The stored boolean, true for anything else (also an empty id, which is logged as critical).
  bool get_device_owner(const std::string& model_id) override;
  // Raises the file-system error when the file's status cannot be read.
  bool exists_on_disk() override;
  bool load_from_disk(bool force) override;
  bool write_to_disk() override;
  // Marks the document as not loaded; it keeps answering until the next load.
  void invalidate() override;

 private:
  // The model's member in the document, or null; read under the caller's lock, never copied.
  const nlohmann::json* _json_value(const std::string& model_id) const;

  file_store store_;
  nlohmann::json document_;
};

device_ownership_interface& get_device_ownership();

}  // namespace norv::installer
