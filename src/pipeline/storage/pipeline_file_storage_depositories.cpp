// current.json and next.json: loading either form of a depository file and saving the current
// form.

#include <exception>

#include <nlohmann/json.hpp>

#include "foundation_io/protobuf/json_conversion.h"
#include "logging/log.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "platform/file_functions.h"

namespace norv::pipeline {

namespace protobuf = norv::util::protobuf;

updates::Depository pipeline_file_storage::_load_depository(const std::string& path) const {
  NORV_LOG_TRACE("loading configuration from '%s'\n", path.c_str());
  updates::Depository depository;
  const std::string text = norv::util::platform::read_file_content(path);
  if (text.empty()) return depository;  // a missing or empty file is an empty depository, silently
  // The legacy form (signatures as plain strings) is tried first; the current form's read then
  // fails on a legacy file and leaves the converted record as it is. A file in the current form
  // whose depots carry signatures fails the legacy read instead, and a file without signatures
  // reads the same either way. Each failed read logs the converter's warning.
  updates::LegacyDepository legacy;
  if (protobuf::proto_from_json_string(text, legacy, /*ignore_unknown_fields=*/true, false))
    convert_legacy_depository(legacy, depository);
  protobuf::proto_from_json_string(text, depository, /*ignore_unknown_fields=*/true, false);
  return depository;
}

void pipeline_file_storage::convert_legacy_depository(const updates::LegacyDepository& legacy,
                                                      updates::Depository& depository) {
  depository.set_version(legacy.version());
  depository.set_build_id(legacy.build_id());
  depository.set_branch(legacy.branch());
  depository.set_access_group(legacy.access_group());
  depository.set_region(legacy.region());
  for (const auto& old : legacy.depots()) {
    auto& depot = *depository.add_depots();
    depot.set_name(old.name());
    depot.set_state(old.state());
    depot.set_url(old.url());
    depot.set_cipher_suite(old.cipher_suite());
    depot.set_iv(old.iv());
    depot.set_key(old.key());
    depot.set_mac(old.mac());
    depot.set_size(old.size());
    depot.set_local_folder(old.local_folder());
    *depot.mutable_files() = old.files();
    *depot.mutable_depends_on() = old.depends_on();
    depot.set_required(old.required());
    auto& signatures = *depot.mutable_signatures();
    signatures.set_version(old.signatures().version());
    for (const auto& text : old.signatures().signatures()) signatures.add_signatures()->set_signature(text);
  }
}

void pipeline_file_storage::_save_depository(const updates::Depository& depository, state_file& file) {
  NORV_LOG_TRACE("writing configuration to '%s'\n", file.path().c_str());
  bool saved = false;
  try {
    // Re-dumped through the JSON library: members of every object in byte order of their names,
    // indented by two spaces.
    saved = file.save(protobuf::to_json(depository, /*always_print_primitive_fields=*/true).dump(2));
  } catch (const std::exception&) {
    saved = false;  // a record the printer cannot print; the error line below tells
  }
  if (!saved) NORV_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", file.path().c_str());
}

void pipeline_file_storage::save_depository_by_usage(updates::Depot_Usage usage) {
  if (usage == updates::Depot::CURRENT)
    _save_depository(current_, current_file_);
  else
    _save_depository(next_, next_file_);
}

}  // namespace norv::pipeline
