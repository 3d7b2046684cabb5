/*
 * Holds one JSON document of ownership answers in memory and moves it to and from disk through
 * file_store. The setter and getter work on the document under that store's lock, and a lookup
 * falls back to true. Load and write pass file_store the path with callbacks that clear, check,
 * adopt or print the document, so the JSON rules and log texts sit here and the file handling
 * there. Both directions use one bounded parser, so a text too deep to load is also refused on
 * writing.
 */
#include "installer/device_ownership.h"

#include <exception>
#include <stdexcept>

#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "platform/paths/paths.h"
#include "standins/bounded_json.h"

namespace norv::installer {
namespace {

// Empties a value in place and keeps its type, as the document's loads expect.
void clear_keeping_type(nlohmann::json& value) {
  if (value.is_null()) return;
  // An object becomes {} and an array [], while null stays null. After a cleared load the ids are
  // therefore absent and answer true again.
  value.clear();
}

// The parser's error text, or empty when `text` is JSON (no comments, nesting bounded).
std::string parse_error(const std::string& text, nlohmann::json* into = nullptr) {
  std::string refused;
  auto parsed = standins::bounded_json::parse(text, &refused);
  // The reason doubles as the failure signal: callers read an empty result as success.
  if (!parsed) return refused;
  // Swapped in only after the whole text has parsed, so a refused text leaves the target as it
  // was.
  if (into) into->swap(*parsed);
  return {};
}

}  // namespace

device_ownership_impl& device_ownership_impl::instance() {
  // Built on the first call; the language makes that first construction happen once even when
  // threads race for it.
  static device_ownership_impl store;
  return store;
}

device_ownership_interface& get_device_ownership() { return device_ownership_impl::instance(); }

void device_ownership_impl::set_device_owner(const std::string& model_id, bool owned) {
  const auto guard = store_.change_lock();
  NORV_LOG_DEBUG("Device %s ownership set to %d", model_id.c_str(), owned ? 1 : 0);
  // A null document turns into an object here and an absent id is added. On an array or a plain
  // value the operator throws before it changes anything, and the guard frees the lock as the
  // error leaves.
  document_[model_id] = owned;
}

bool device_ownership_impl::get_device_owner(const std::string& model_id) {
  const auto guard = store_.read_lock();
  const nlohmann::json* value = _json_value(model_id);
  // The value points into the document, so it must be read while the guard is held. The type test
  // comes before get<bool>, which would throw on a number or text.
  const bool answer = value != nullptr && value->is_boolean() ? value->get<bool>() : true;
  NORV_LOG_DEBUG("Device %s ownership status %d", model_id.c_str(), answer ? 1 : 0);
  return answer;
}

const nlohmann::json* device_ownership_impl::_json_value(const std::string& model_id) const {
  try {
    // Caught just below, so an empty id ends as a log line and a null result, never as an
    // exception in the caller.
    if (model_id.empty()) throw std::invalid_argument("key is empty");
    // Covers the null document of a store not loaded yet as well as a file whose top level is an
    // array.
    if (!document_.is_object()) return nullptr;
    const auto found = document_.find(model_id);
    return found == document_.end() ? nullptr : &*found;
  } catch (const std::invalid_argument& error) {
    NORV_LOG_ERROR("Critical error while getting the json value for the device ownership file to disk: %s",
                   error.what());
    return nullptr;
  }
}

bool device_ownership_impl::exists_on_disk() {
  return norv::filesystem::exists(norv::paths::cross_supported_devices_path());
}

bool device_ownership_impl::load_from_disk(bool force) {
  const file_store::load_steps steps{
      .clear = [this] { clear_keeping_type(document_); },
      .exists = [this] { return exists_on_disk(); },
      .missing = [] { NORV_LOG_WARN("The CrossSupportedDevices file does not exist yet."); },
      .check =
          [](std::string text) {
            // This parse only judges the text; its result is dropped and the document stays
            // untouched.
            const std::string error = parse_error(text);
            if (error.empty()) return true;
            NORV_LOG_ERROR("device ownership read failed - read has invalid json message - %s", error.c_str());
            return false;
          },
      .adopt =
          [this](const std::string& text) {
            // Parses again, this time into the document. A text the check refused arrives here as
            // an empty one, which is not JSON either, so one bad file logs this message twice.
            const std::string error = parse_error(text, &document_);
            if (error.empty()) return true;
            NORV_LOG_ERROR("device ownership read failed - read has invalid json message - %s", error.c_str());
            return false;
          },
  };
  return store_.load(norv::paths::cross_supported_devices_path(), force, steps);
}

bool device_ownership_impl::write_to_disk() {
  try {
    const file_store::write_steps steps{
        .print = [this]() -> std::optional<std::string> {
          // Strict handling raises an error for a name that is not valid UTF-8 instead of writing
          // altered bytes.
          return document_.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
        },
        .check =
            [](std::string text) {
              const std::string error = parse_error(text);
              if (error.empty()) return true;
              NORV_LOG_ERROR("device ownership write failed - write has invalid json message - %s",
                             error.c_str());
              return false;
            },
        .failed =
            [](store_write_failure kind) {
              switch (kind) {
                case store_write_failure::low_disk_space:
                  NORV_LOG_ERROR("device ownership write failed - low disk space");
                  break;
                case store_write_failure::permissions:
                  NORV_LOG_ERROR("device ownership write failed - permissions error");
                  break;
                case store_write_failure::unknown:
                  NORV_LOG_ERROR("device ownership write failed - unknown error");
                  break;
              }
            },
    };
    return store_.write(norv::paths::cross_supported_devices_path(), steps);
  } catch (const std::exception& error) {
    // Callers get false for an exception too, so they need only one failure path.
    NORV_LOG_ERROR("Critical error while writing the device ownership file to disk: %s", error.what());
    return false;
  }
}

void device_ownership_impl::invalidate() { store_.invalidate(); }

}  // namespace norv::installer
