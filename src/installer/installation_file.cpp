#include "installer/installation_file.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/filesystem/operations.h"
#include "foundation_io/file/synchronized_file_writer.h"
#include "foundation_io/protobuf/json_conversion.h"
#include "foundation_io/protobuf/utf8_check.h"
#include "logging/log.h"
#include "protocol/json_forms.h"
#include "standins/bounded_json.h"

namespace norv::installer {
namespace {

using norv::protocol::installer::Installation;
using norv::util::file::synchronized_file_writer;
using norv::util::file::write_result;

// A strict parse: comments are a syntax error, and so is text that is not valid UTF-8, nesting
// deeper than any record has, and a number beyond a double's range.
nlohmann::json parse_strictly(const std::string& text) {
  std::string refused;
  auto document = standins::bounded_json::parse(text, &refused);
  if (!document) throw std::runtime_error(refused);
  return std::move(*document);
}

// The file's bytes; empty when there is no file. Any other failure to read it throws: taken as
// empty, the record would be saved over a file that may be whole.
std::string read_record_file(const std::string& path) {
  errno = 0;
  if (auto bytes = norv::filesystem::read_file(norv::filesystem::path(path))) return std::move(*bytes);
  const int error = errno;
  if (error == ENOENT) return {};
  const std::string reason = std::error_code(error, std::generic_category()).message();
  NORV_LOG_ERROR("Failed to read the installation file '%s': %s\n", path.c_str(), reason.c_str());
  throw std::runtime_error("cannot read '" + path + "': " + reason);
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
  const std::string text = read_record_file(path);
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
