/*
 * Builds the joined document in two steps under one lock: the root file yields a list of
 * addresses, then each listed file is read, parsed and folded into a document that is dumped to
 * text at the end. A build first sets the status to OK and the steps overwrite it only on failure.
 * A root failure ends the build before the stored result is touched, while a sub-file failure is
 * caught per file and the loop goes on. The private steps use the status and the callback without
 * locking, so they must run under the build's guard.
 */
#include "updates/npi_data_builder.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "logging/log.h"
#include "pipeline/storage/storage_errors.h"
#include "standins/bounded_json.h"
#include "updates/depot_file.h"

namespace norv::resource_access {

namespace {

using code = google::protobuf::util::StatusCode;

// The whole plain content of a depot file, and whether it was an individual capsule file.
std::string read_whole(depot_file& file, bool& was_capsule) {
  std::ostringstream out;
  was_capsule = file.read(out);
  return std::move(out).str();
}

// Text that is not JSON (or nests deeper than 64 levels): a standard exception that is no runtime
// error, like the JSON library's own parse errors, so that the status calls it unexpected.
class json_refused : public std::exception {
 public:
  explicit json_refused(std::string reason) : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

nlohmann::json parse(const std::string& text) {
  std::string refused;
  auto document = standins::bounded_json::parse(text, &refused);
  // Example: an object around 64 nested arrays makes 65 levels and is refused.
  if (!document) throw json_refused(refused);
  return std::move(*document);
}

}  // namespace

npi_data_builder::npi_data_builder(storage_ptr storage, std::string depot_folder)
    : storage_(std::move(storage)),
      depot_folder_(std::move(depot_folder)),
      status_(code::kUnavailable,
              "Not initialized yet with proto_from_sub_json_files or proto_from_root_json_file calls") {}

void npi_data_builder::set_capsule_file_callback(capsule_file_callback callback) {
  std::lock_guard guard(lock_);
  callback_ = std::move(callback);
}

npi_data_builder::status npi_data_builder::get_status() const {
  std::lock_guard guard(lock_);
  return status_;
}

std::string npi_data_builder::get_result_string() const {
  std::lock_guard guard(lock_);
  // Reads status_ directly: get_status() would lock the same non-recursive mutex again.
  if (!status_.ok()) {
    NORV_LOG_WARN("get_result_string failed due to an error status: %s", std::string(status_.message()).c_str());
  }
  return result_;
}

bool npi_data_builder::proto_from_root_json_file(const norv::util::pipeline_uri& root) {
  std::lock_guard guard(lock_);
  status_ = status();
  std::vector<norv::util::pipeline_uri> files;
  if (!files_from_root_json_file(root, files)) return false;
  // Starting from an object makes an empty list give "{}" and not "null".
  nlohmann::json document = nlohmann::json::object();
  json_from_split_json_files(files, document);
  result_ = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  return true;
}

bool npi_data_builder::files_from_root_json_file(const norv::util::pipeline_uri& root,
                                                 std::vector<norv::util::pipeline_uri>& files) {
  try {
    depot_file file(root, storage_, depot_folder_);
    // Asked first so that a root that cannot be found gets NOT_FOUND; read would raise and end as
    // UNAVAILABLE.
    if (!file.exists()) {
      status_ = status(code::kNotFound, "File doesn't exist");
      return false;
    }
    bool was_capsule = false;
    const nlohmann::json document = parse(read_whole(file, was_capsule));
    const auto listed = document.is_object() ? document.find("files") : document.end();
    if (!document.is_object() || listed == document.end() || !listed->is_array()) {
      status_ = status(code::kUnavailable, "Wrong JSON schema");
      return false;
    }
    files.clear();
    for (const auto& entry : *listed) {
      if (entry.is_string()) {
        files.emplace_back(entry.get<std::string>());
      } else {
        // The loop goes on: [a, 7, b] yields a and b, and the build succeeds with DATA_LOSS.
        status_ = status(code::kDataLoss, "One entry in the top-level json array is not a string");
      }
    }
    return true;
  } catch (const std::runtime_error& error) {
    std::string message = "Error reading root json: ";
    status_ = status(code::kUnavailable, message.append(error.what()));
  } catch (const std::exception& error) {
    // JSON errors land here because they do not derive from std::runtime_error; the narrower
    // handler has to stay first.
    std::string message = "Unexpected error reading root json: ";
    status_ = status(code::kUnavailable, message.append(error.what()));
  }
  return false;
}

void npi_data_builder::json_from_split_json_files(const std::vector<norv::util::pipeline_uri>& files,
                                                  nlohmann::json& document) {
  for (const auto& address : files) {
    try {
      depot_file file(address, storage_, depot_folder_);
      bool was_capsule = false;
      std::string text = read_whole(file, was_capsule);
      // A file empty on disk already raised in read, so this catches a packed file that decodes to
      // nothing.
      if (text.empty()) {
        status_ = status(code::kDataLoss, "One sub-file could not be opened or is empty: ");
        continue;
      }
      if (was_capsule && callback_) callback_(storage_, depot_folder_, text);
      // The callback and the parse both finish before the merge starts, so a sub-file failing in
      // either adds nothing to the document.
      merge_json(document, parse(text));
    } catch (const norv::pipeline::key_not_found& error) {
      // The status is left alone, so a build can end OK without this sub-file.
      NORV_LOG_WARN("No access key for a file %s. %s\n", address.path().c_str(), error.what());
    } catch (const std::exception& error) {
      status_ = status(code::kDataLoss, error.what());
    }
  }
}

void npi_data_builder::merge_json(nlohmann::json& target, nlohmann::json&& source) {
  if (source.is_object()) {
    if (!target.is_object()) target = nlohmann::json::object();
    for (auto& [name, value] : source.get_ref<nlohmann::json::object_t&>()) {
      if (value.is_null()) {
        target.erase(name);
      } else {
        // A new name starts as null and the recursion gives it its type, which also strips nulls
        // inside it: {"b":{"c":null}} adds {"b":{}}. Recursion depth is bounded by parse's 64
        // levels.
        merge_json(target[name], std::move(value));
      }
    }
  } else if (source.is_array()) {
    if (!target.is_array()) target = nlohmann::json::array();
    auto& elements = target.get_ref<nlohmann::json::array_t&>();
    auto& added = source.get_ref<nlohmann::json::array_t&>();
    // Grow geometrically: an exact reserve per sub-file would move the whole array every time.
    const std::size_t needed = elements.size() + added.size();
    // With 4 elements and capacity 4, adding 1 reserves 8 and adding 10 reserves 14.
    if (needed > elements.capacity()) elements.reserve(std::max(needed, 2 * elements.capacity()));
    // Null elements are kept; null removes only as an object member.
    for (auto& element : added) elements.push_back(std::move(element));
  } else {
    target = std::move(source);
  }
}

}  // namespace norv::resource_access
