// pipeline.json (the update channel) and periodic_check.json (the periodic-check settings):
// never cached, read from their files on every query.

#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/filesystem/operations.h"
#include "foundation_io/protobuf/json_conversion.h"
#include "logging/log.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "router/redacted_json.h"
#include "standins/bounded_json.h"

namespace norv::pipeline {

namespace protobuf = norv::util::protobuf;
using ReaderLockGuard = utils::threading::ReaderLockGuard;
using WriterLockGuard = utils::threading::WriterLockGuard;

updates::Channel pipeline_file_storage::get_channel_configuration() const {
  ReaderLockGuard guard(lock_);
  updates::Channel channel;
  channel.set_pipeline_host(configuration()->pipeline_host);
  channel.set_name(configuration()->channel_name);
  channel.set_password(configuration()->channel_password);

  const std::string& path = pipeline_file_.path();
  bool read = false;
  NORV_LOG_TRACE("Reading configuration from '%s'\n", path.c_str());
  if (const auto text = norv::filesystem::read_file(norv::filesystem::path(path))) {
    try {
      std::string refused;
      const auto document = standins::bounded_json::parse(*text, &refused);
      if (!document) throw std::runtime_error(refused);
      // A document without the member reads it as null; a top level other than an object or
      // null is refused like text that is not JSON.
      if (!document->is_object() && !document->is_null())
        throw std::runtime_error(std::string("the document is ") + document->type_name() + ", not an object");
      static const nlohmann::json no_member;
      const auto found = document->find(channel_member_name_);
      const nlohmann::json& member = found == document->end() ? no_member : *found;
      // Unknown members make the channel invalid; a failed conversion keeps the defaults. The
      // member is printed from the document in place: its depth is bounded by the parse.
      protobuf::proto_from_json_string(member.dump(), channel, /*ignore_unknown_fields=*/false, false);
      // The password is never logged.
      NORV_LOG_DEBUG("Loaded channel:\n%s\n", norv::router::to_redacted_json(channel).c_str());
      read = true;
    } catch (const std::exception& error) {
      NORV_LOG_WARN("Failed to load pipeline configuration from '%s': %s\n", path.c_str(), error.what());
    }
  }
  if (!read) NORV_LOG_INFO("Loading pipeline.json failed. Proceeding with default channel config");
  return get_valid_channel(channel);
}

void pipeline_file_storage::set_channel_configuration(const updates::Channel& channel) {
  WriterLockGuard guard(lock_);
  const updates::Channel valid = get_valid_channel(channel);
  const std::string& path = pipeline_file_.path();
  bool saved = false;
  try {
    nlohmann::json document = nlohmann::json::object();
    document[channel_member_name_] = protobuf::to_json(valid, /*always_print_primitive_fields=*/true);
    NORV_LOG_TRACE("writing configuration to '%s'\n", path.c_str());
    saved = pipeline_file_.save(document.dump(2));
  } catch (const std::exception&) {
    saved = false;
  }
  if (!saved) NORV_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", path.c_str());
}

updates::PeriodicCheck pipeline_file_storage::get_periodic_check_configuration() const {
  ReaderLockGuard guard(lock_);
  updates::PeriodicCheck periodic_check;
  periodic_check.set_check_periodically(true);
  periodic_check.set_download_automatically(true);
  // A file that is missing or does not convert leaves the defaults above; one that converts is
  // taken whole, absent members at the schema's defaults.
  protobuf::proto_from_json_file(periodic_check_file_.path(), periodic_check, /*ignore_unknown_fields=*/true,
                                 false);
  NORV_LOG_DEBUG("Loaded periodic pipeline client:\n%s\n",
                 protobuf::to_string(periodic_check, true, true).c_str());
  return periodic_check;
}

void pipeline_file_storage::set_periodic_check_configuration(const updates::PeriodicCheck& periodic_check) {
  WriterLockGuard guard(lock_);
  // Written as the printer gives it: members in the schema's field order.
  const std::string text = protobuf::to_string(periodic_check, /*always_print_primitive_fields=*/true, true);
  if (text.empty() || !periodic_check_file_.save(text))
    NORV_LOG_ERROR("Failed to store pipeline periodic info to '%s'\n", periodic_check_file_.path().c_str());
}

}  // namespace norv::pipeline
