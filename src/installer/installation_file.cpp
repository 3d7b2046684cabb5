#include "installer/installation_file.h"

#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation_io/file/synchronized_file_writer.h"
#include "foundation_io/protobuf/json_conversion.h"
#include "foundation_io/protobuf/utf8_check.h"
#include "logging/log.h"
#include "platform/file_functions.h"
#include "protocol/json_forms.h"

namespace norv::installer {
namespace {

using norv::protocol::installer::Installation;
using norv::util::file::synchronized_file_writer;
using norv::util::file::write_result;

// A strict parse: comments are a syntax error, and so is text that is not valid UTF-8.
nlohmann::json parse_strictly(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

std::string dump_strictly(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
}

// Keeps the bytes of a record file that could not be read, so that the empty record the installer
// goes on with cannot erase them at its next save.
void keep_damaged(const std::string& path, const std::string& bytes) {
  const std::string kept = damaged_installation_path(path);
  if (synchronized_file_writer(kept).write(bytes, false, {}) != write_result::written)
    NORV_LOG_ERROR("Failed to keep the damaged installation as '%s'\n", kept.c_str());
}

bool debug_enabled() {
  const auto logger = spdlog::default_logger();
  return logger && logger->should_log(spdlog::level::debug);
}

}  // namespace

std::string damaged_installation_path(const std::string& path) { return path + ".damaged"; }

void save_installation(const Installation& record, const std::string& path) {
  NORV_LOG_TRACE("writing installation to '%s'\n", path.c_str());
  // The JSON printer would write such a text as "": the record would lose it without a word.
  if (!norv::util::protobuf::holds_only_valid_utf8(record))
    throw std::invalid_argument("the installation holds text that is not valid UTF-8");
  // The generic value orders the members of every object by name.
  const std::string text = dump_strictly(norv::util::protobuf::to_json(record, true), 2);
  if (synchronized_file_writer(path).write(text, false, {}) != write_result::written)
    NORV_LOG_ERROR("Failed to write installation to '%s'\n", path.c_str());
}

Installation load_installation(const std::string& path) {
  Installation record;
  NORV_LOG_TRACE("loading installation from '%s'\n", path.c_str());
  const std::string text = norv::util::platform::read_file_content(path);
  if (text.empty()) return record;
  try {
    const std::string compact = dump_strictly(parse_strictly(text), -1);
    std::string error;
    if (!norv::protocol::json::FromJson(compact, record, norv::protocol::json::UnknownMembers::skip,
                                        &error)) {
      NORV_LOG_ERROR("Error occured while parsing installation! Error code: '%s'\n", error.c_str());
      keep_damaged(path, text);
    }
    if (debug_enabled())
      NORV_LOG_DEBUG("loaded installation:\n%s\n",
                     norv::util::protobuf::to_string(record, true, true).c_str());
  } catch (const std::exception& error) {
    NORV_LOG_WARN("Failed to read installation from '%s': %s\n", path.c_str(), error.what());
    keep_damaged(path, text);
    record.Clear();
  }
  return record;
}

}  // namespace norv::installer
