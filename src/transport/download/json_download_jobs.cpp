/*
 * Reads the two JSON documents of an update, the short summary and the longer details, and hands
 * what it finds to the group that started the job. Both jobs look at the download result first,
 * then parse the text as it stands or, if that is refused, after decrypting it, and check the
 * required fields before using them. The summary yields only a build id; the details yield a
 * depository record and an access group. Failed downloads are reported with the downloader's own
 * code, content problems with codes from 600 for the summary and from 700 for the details. If the
 * context is gone, parsing stops with only a log entry; if the group is gone, the result is
 * dropped.
 */
#include "transport/download/json_download_jobs.h"

#include <cmath>
#include <utility>

#include "logging/log.h"
#include "pipeline/core/depot_folders.h"
#include "router/redacted_json.h"
#include "standins/bounded_json.h"
#include "transport/download/check_download_group.h"
#include "transport/download/details_cipher.h"
#include "transport/download/details_download_group.h"

namespace norv::pipeline {

namespace updates = norv::protocol::updates;
using nlohmann::json;

namespace {

// Waits 5, 10 and 20 ticks of a second before retries 1, 2 and 3; progress every 500 ms.
const norv::downloader::RetryPolicy k_document_retry_policy{{5, 10, 20}, 3, 1000, 500};

constexpr const char* k_access_group = "accessGroup";
constexpr const char* k_branch = "branch";
constexpr const char* k_build_id = "buildId";
constexpr const char* k_cipher_suite = "cipherSuite";
constexpr const char* k_depends_on = "dependsOn";
constexpr const char* k_depots = "depots";
constexpr const char* k_iv = "iv";
constexpr const char* k_key = "key";
constexpr const char* k_keys = "keys";
constexpr const char* k_mac = "mac";
constexpr const char* k_name = "name";
constexpr const char* k_required = "required";
constexpr const char* k_signature = "signature";
// Same text as k_version, but looked up inside a depot's signatures object and not at the top
// level.
constexpr const char* k_signatures_version = "version";
// Names two levels: the signatures object of a depot and, inside that object, the array of
// entries.
constexpr const char* k_signatures = "signatures";
constexpr const char* k_size = "size";
constexpr const char* k_url = "url";
constexpr const char* k_version = "version";

constexpr std::size_t k_mac_digits = 64;

// A "Failure" of the details document: the code and message reported to the pipeline.
struct failure {
  // 701 is for JSON that cannot be parsed or has a missing or wrongly typed field, 702 for a
  // broken rule or another error while parsing, 703 for other errors while unpacking.
  std::int32_t code;
  std::string message;
};

// Separates errors of the JSON itself from the rest, which decides the code reported. The casts
// work on pointers, so a type that does not match gives null instead of throwing.
bool is_json_error(const std::exception& e) {
  return dynamic_cast<const json::exception*>(&e) != nullptr ||
         dynamic_cast<const documents::json_type_error*>(&e) != nullptr ||
         dynamic_cast<const documents::json_syntax_error*>(&e) != nullptr;
}

// Marked noreturn so that read_size can end with this call and needs no return value after it.
[[noreturn]] void throw_type_error(const char* wanted, const json& value) {
  throw documents::json_type_error(std::string("type must be ") + wanted + ", but is " + value.type_name());
}

// A JSON number (or boolean) truncated toward zero to 64 bits; false for a value that is not a
// finite number.
bool to_int64(const json& value, std::int64_t& out) {
  if (value.is_boolean()) {
    // The JSON library does not count booleans as numbers, so they need a branch of their own.
    out = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    // Unsigned values are tested first because is_number_integer is true for them as well. Those
    // above the signed range keep their bits: 18446744073709551615 becomes -1.
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    // Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(value.get<double>());
    // Out-of-range values have no low bits to keep: the conversion would be undefined.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    out = static_cast<std::int64_t>(d);
  } else {
    return false;
  }
  return true;
}

// Unlike to_int64 this refuses booleans and keeps the full unsigned range. A negative integer
// keeps its bits, so -5 is read as 18446744073709551611, while a negative fraction such as -5.5 is
// refused.
std::uint64_t read_size(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The upper bound is 2 to the power of 64 and is excluded, since it no longer fits. -0.5
    // truncates to negative zero, which passes the test and gives 0.
    if (std::isfinite(d) && d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
  }
  throw_type_error("number", value);
}

// Keeps the low 32 bits of the number, so -1 becomes 4294967295. Strings, null, arrays and objects
// throw the type error.
std::uint32_t read_uint32(const json& value) {
  std::int64_t number = 0;
  if (!to_int64(value, number)) throw_type_error("number", value);
  return static_cast<std::uint32_t>(number);
}

// Parses JSON (no comments, at most 64 levels deep, numbers within a double's range); a text that
// is not such JSON is decrypted under the channel password and parsed again. A failure of the
// second attempt throws documents::json_syntax_error, which the jobs report as a JSON error.
json parse_with_fallback(const std::string& text, const std::shared_ptr<pipeline_download_context>& context,
                         bool log_first_error) {
  // Holds the reason of the latest refusal. The second attempt overwrites the first, so the
  // exception carries the second reason, and the first is found only in the log, when
  // log_first_error is set.
  std::string refused;
  if (auto document = standins::bounded_json::parse(text, &refused)) return std::move(*document);
  if (log_first_error) NORV_LOG_ERROR("Exception while parsing long_json : %s", refused.c_str());
  if (auto document = standins::bounded_json::parse(
          apply_details_cipher(text, context->get_channel().password()), &refused))
    return std::move(*document);
  throw documents::json_syntax_error(refused);
}

// Checks the form only: exactly 64 lowercase hexadecimal digits. Uppercase digits are refused, and
// the value is not compared with any data here.
bool has_valid_mac(const std::string& mac) {
  if (mac.size() != k_mac_digits) return false;
  for (const char c : mac)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

namespace documents {

// Returns an empty string on success, otherwise the text for the event report. Only the presence
// of the two fields is checked; their types are found out when they are read. A document that is
// not an object counts as lacking the build id.
std::string validate_short_json(const json& document) {
  if (!document.is_object() || !document.contains(k_build_id)) {
    NORV_LOG_ERROR("Updater JSON does not have field '%s'!", k_build_id);
    return utils::string::Format("Failed to validate short json -> missing field: %s", k_build_id);
  }
  if (!document.contains(k_version)) {
    NORV_LOG_ERROR("Updater JSON failed to find version '%s'!", k_version);
    return utils::string::Format("Failed to validate short json -> missing version: %s", k_version);
  }
  return {};
}

std::int32_t read_build_id(const json& value) {
  std::int64_t number = 0;
  if (!to_int64(value, number)) throw_type_error("number", value);
  // Goes through the unsigned type to keep the low 32 bits: 4294967295 becomes -1. A fraction has
  // been cut off before, so 101.7 gives 101.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
}

}  // namespace documents

// --- the update document

short_json_download_job::short_json_download_job(std::weak_ptr<pipeline_download_context> context,
                                                 const std::string& url,
                                                 const std::map<std::string, std::string>& headers)
    : pipeline_download_job(std::move(context), k_document_retry_policy) {
  setUrl(url);
  setHeaders(norv::downloader::HeaderMap(headers.begin(), headers.end()));
}

void short_json_download_job::on_download_complete(std::int32_t result) {
  if (result != norv::downloader::Success) {
    report_error(result, "Failed to download update summary!");
    return;
  }
  try {
    process_short_json(getMemoryContent());
  } catch (const std::exception& e) {
    // A build id of the wrong type, or a text that is neither JSON nor its encrypted form.
    NORV_LOG_ERROR("Update summary could not be read: %s", e.what());
    // Besides unreadable text this also covers the "Invalid group type" error thrown further down,
    // since every standard exception from the processing ends here.
    report_error(602, "Update summary is not valid!");
  }
}

void short_json_download_job::process_short_json(const std::string& text) {
  if (text.empty()) {
    report_error(600, "Update summary is empty!");
    return;
  }
  // The job holds its context weakly; this strong reference keeps it alive until the function
  // returns.
  const auto context = lock_context();
  if (!context) {
    NORV_LOG_WARN("No pipeline");
    return;
  }
  const json document = parse_with_fallback(text, context, false);
  const std::string failed = documents::validate_short_json(document);
  if (!failed.empty()) {
    // The event names the missing field, while the error reported next has a fixed text.
    report_event("short_json_download_job", failed);
    report_error(602, "Update summary is not valid!");
    return;
  }
  const std::string build_id = std::to_string(documents::read_build_id(document.at(k_build_id)));
  // The group may be gone by now, in which case the build id is dropped without an error.
  if (const auto group = get_group()) {
    const auto check = std::dynamic_pointer_cast<check_download_group>(group);
    if (!check) throw std::runtime_error("Invalid group type");
    check->set_build_id(build_id);
  }
}

// --- the details document

long_json_download_job::long_json_download_job(std::weak_ptr<pipeline_download_context> context,
                                               const std::string& url,
                                               const std::map<std::string, std::string>& headers)
    : pipeline_download_job(std::move(context), k_document_retry_policy) {
  setUrl(url);
  setHeaders(norv::downloader::HeaderMap(headers.begin(), headers.end()));
}

void long_json_download_job::on_download_complete(std::int32_t result) {
  if (result != norv::downloader::Success) {
    report_error(result, "Failed to download update details!");
    return;
  }
  try {
    process_long_json(getMemoryContent());
  } catch (const std::exception& e) {
    // Problems with the content have already been reported inside get_details. What arrives here
    // was thrown outside its try blocks, such as the wrong group type below.
    NORV_LOG_ERROR("Processing of long json failed: %s", e.what());
    report_error(702, utils::string::Format("Update summary is not valid: %s!", e.what()));
  }
}

void long_json_download_job::process_long_json(const std::string& text) {
  auto details = get_details(text);
  // An empty result needs no further report: get_details has either reported its error or logged
  // that the pipeline is gone.
  if (!details) {
    NORV_LOG_ERROR("Processing of long json failed");
    return;
  }
  if (const auto group = get_group()) {
    const auto owner = std::dynamic_pointer_cast<details_download_group>(group);
    if (!owner) throw std::runtime_error("Invalid group type");
    owner->set_details(*details);
  }
}

namespace {

void parse_signatures(const json& object, updates::Signatures& signatures) {
  const std::uint32_t version = read_uint32(object.at(k_signatures_version));
  // Versions 0 and 1 are accepted. This is not a JSON error, so the caller reports it as 703,
  // whereas a missing version field gives 701.
  if (version > 1) throw std::runtime_error("Invalid signatures version");
  signatures.set_version(version);
  // Without a list the record keeps its version and has no signatures.
  if (!object.contains(k_signatures)) return;
  for (const auto& element : object.at(k_signatures)) {
    // Entries that are not objects or have no signature field are skipped, but a signature that is
    // not a string throws and ends the parsing.
    if (!element.is_object() || !element.contains(k_signature)) continue;
    signatures.add_signatures()->set_signature(element.at(k_signature).get<std::string>());
  }
}

}  // namespace

// Works in stages: parse, validate, unpack, check the access group. Each stage runs only if none
// before it failed, and the first failure is kept and reported once at the end.
std::optional<update_details_result> long_json_download_job::get_details(const std::string& text) {
  if (text.empty()) {
    report_error(700, "Update summary is empty!");
    return std::nullopt;
  }
  const auto context = lock_context();
  if (!context) {
    NORV_LOG_WARN("No pipeline");
    return std::nullopt;
  }

  std::optional<failure> failed;
  // Declared outside the try block because the validation and the unpacking below both use it.
  json document;
  try {
    document = parse_with_fallback(text, context, true);
  } catch (const std::exception& e) {
    failed = is_json_error(e) ? failure{701, utils::string::Format("Exception while parsing update details: %s!", e.what())}
                              : failure{702, utils::string::Format("Update summary is not valid: %s!", e.what())};
  }

  // The rules, in order; the first that fails ends the validation.
  auto validate = [&]() -> bool {
    // The details must meet the summary's rules too. This comes first because it also establishes
    // that the document is an object, which the lookups below rely on.
    const std::string short_failure = documents::validate_short_json(document);
    if (!short_failure.empty()) {
      report_event("long_json_download_job", short_failure);
      NORV_LOG_WARN("Long Validation: failed to validate short requirements.");
      return false;
    }
    if (!document.contains(k_depots)) {
      NORV_LOG_WARN("Long Validation: JSON document does not contain depots!");
      return false;
    }
    const json& depots = document.at(k_depots);
    if (!depots.is_array()) {
      NORV_LOG_WARN("Long Validation: depots element is not an array!");
      return false;
    }
    for (const auto& depot : depots) {
      // Every depot is checked before the first one is unpacked.
      if (!depot.is_object()) {
        NORV_LOG_WARN("Long Validation: depot element is not an object!");
        return false;
      }
      if (!depot.contains(k_mac)) {
        NORV_LOG_WARN("Long Validation: depot does not contain 'mac' key.");
        return false;
      }
      // A mac that is not a string throws here instead of returning false. As validate runs inside
      // the try block below, that is reported as 701, not 702.
      if (!has_valid_mac(depot.at(k_mac).get<std::string>())) {
        NORV_LOG_WARN("Long Validation: found invalid MAC in details.json.");
        return false;
      }
    }
    return true;
  };

  // Filled step by step; if a later depot fails, the part already built is discarded with the
  // empty return.
  updates::Depository depository;
  std::string access_group;
  if (!failed) {
    try {
      if (!validate()) {
        failed = failure{702, "Update summary is not valid!"};
      } else {
        const std::string host = context->get_channel().pipeline_host();
        // The region comes from the context, not from the document.
        depository.set_region(context->get_current_region());
        depository.set_version(document.at(k_version).get<std::string>());
        depository.set_build_id(std::to_string(documents::read_build_id(document.at(k_build_id))));
        // The validation does not ask for a branch, so a document without one fails here with a
        // JSON error, code 701.
        depository.set_branch(document.at(k_branch).get<std::string>());
        for (const auto& object : document.at(k_depots)) {
          auto& depot = *depository.add_depots();
          depot.set_name(object.at(k_name).get<std::string>());
          std::string url = object.at(k_url).get<std::string>();
          if (!url.empty() && (url.front() == '/' || url.front() == '\\')) url = host + url;
          depot.set_url(url);
          depot.set_size(read_size(object.at(k_size)));
          // value() supplies the default only when the field is absent; a field of the wrong type
          // still throws.
          depot.set_cipher_suite(object.value(k_cipher_suite, std::string()));
          depot.set_iv(object.value(k_iv, std::string()));
          if (object.contains(k_key)) depot.set_key(object.at(k_key).get<std::string>());
          depot.set_mac(object.at(k_mac).get<std::string>());
          depot.set_required(object.value(k_required, false));
          if (object.contains(k_depends_on))
            for (const auto& dependency : object.at(k_depends_on).get<std::vector<std::string>>())
              depot.add_depends_on(dependency);
          if (!object.contains(k_signatures)) {
            // The event names the depot, which the exception thrown next does not; that one is
            // reported as 703.
            report_event("long_json_download_job",
                         utils::string::Format("Missing signature for depot : %s", depot.name().c_str()));
            throw std::runtime_error("Missing signature");
          }
          parse_signatures(object.at(k_signatures), *depot.mutable_signatures());
          // The starting state of each parsed depot; nothing on disk is looked at here.
          depot.set_state(updates::Depot::ABSENT);
          // The dump is only made when trace records are kept: printing a depot costs more than
          // reading it.
          if (const auto logger = spdlog::default_logger(); logger && logger->should_log(spdlog::level::trace))
            NORV_LOG_TRACE(" Depot parsed: %s", norv::router::to_redacted_json(depot).c_str());
        }
        // Depot names and the build id become folder names under the depots folder.
        bool names_valid = is_single_path_component(depository.build_id());
        // One bad name refuses the whole document: once false, the flag stays false for the
        // remaining depots.
        for (const auto& depot : depository.depots())
          names_valid = names_valid && is_single_path_component(depot.name());
        if (!names_valid) {
          NORV_LOG_WARN("Long Validation: a depot name or the build id is not a single path component.");
          failed = failure{702, "Update summary is not valid!"};
        } else if (document.contains(k_keys)) {
          // If the keys object or this field is absent, the access group stays empty and the check
          // after the try block refuses the document.
          access_group = document.at(k_keys).value(k_access_group, std::string());
        }
      }
    } catch (const std::exception& e) {
      if (is_json_error(e)) {
        failed = failure{701, utils::string::Format("Exception while parsing update details: %s!", e.what())};
      } else {
        NORV_LOG_ERROR("Invalid format for updater JSON: %s", e.what());
        failed = failure{703, utils::string::Format("Exception while unpacking update summary: %s!", e.what())};
      }
    }
  }
  // Tested only when nothing has failed so far, so that it cannot replace an earlier and more
  // exact reason.
  if (!failed && access_group.empty()) failed = failure{702, "Build access group ID is missing or empty!"};
  if (failed) {
    report_error(failed->code, failed->message);
    return std::nullopt;
  }
  return update_details_result{std::move(depository), std::move(access_group), false};
}

}  // namespace norv::pipeline
