/*
 * Turns each finished key-service download into calls on the checker that created the job. The
 * shared base logs and reports a failed download, then passes every result, failed or not, to the
 * subclass. The subclass hands a usable document to the checker and afterwards counts the job as
 * done. The checker is held weakly and locked again at each step, so a job that outlives its
 * checker ends quietly.
 */
#include "transport/download/keymaster_download_jobs.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "crash_reporting/ireporting_handler.h"
#include "foundation_io/protobuf/json_conversion.h"
#include "logging/log.h"
#include "standins/bounded_json.h"
#include "transport/download/keymaster.h"

namespace norv::pipeline {

namespace {

const norv::downloader::RetryPolicy k_key_retry_policy{{5, 10, 20}, 3, 1000, 500};

// "lastModified" as an unsigned 32-bit number: integers keep their low 32 bits, fractions are
// truncated first, booleans give 0 or 1. No value for any other type or a non-finite number.
std::optional<std::uint32_t> read_last_modified(const nlohmann::json& document) {
  if (!document.is_object() || !document.contains("lastModified")) return std::nullopt;
  const auto& value = document.at("lastModified");
  if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
  // Must come before the signed test, which is also true for unsigned values. The cast wraps
  // modulo 2^32: 4294967301 becomes 5, so it is not newer than a stored 5.
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<std::uint32_t>(value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The bound is 2^63: converting a double outside the signed 64-bit range is undefined
    // behaviour. Within it, 5.9 has already been cut to 5, and -1.5 ends as 4294967295.
    if (!std::isfinite(d) || std::fabs(d) >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(d));
  }
  return std::nullopt;
}

}  // namespace

keymaster_download_job::keymaster_download_job(std::weak_ptr<pipeline_download_context> context,
                                               const std::string& address,
                                               const std::shared_ptr<keymaster_checker>& checker, std::string uuid,
                                               std::string build_id)
    : pipeline_download_job(std::move(context), k_key_retry_policy),
      checker_(checker),
      uuid_(std::move(uuid)),
      build_id_(std::move(build_id)) {
  // A weak pointer made from null is legal, so without this test the job would run and never reach
  // a checker.
  if (!checker) throw std::invalid_argument("Null keymaster");
  setUrl(address);
}

void keymaster_download_job::on_download_complete(std::int32_t result) {
  if (result != norv::downloader::Success) {
    const std::string url = getUrl();
    NORV_LOG_ERROR("Download error for %s : %d\n", url.c_str(), result);
    if (const auto checker = checker_.lock())
      if (const auto handler = checker->get_reporting_handler())
        handler->report_error("keymaster", "Download error for %s : %d", url.c_str(), result);
  }
  onComplete(result, getMemoryContent());
}

void keymaster_last_modified_job::onComplete(std::int32_t result, const std::string& content) {
  const auto checker = checker_.lock();
  if (!checker) return;
  if (result == norv::downloader::Success) {
    // A document that is not JSON or carries no usable time stamp compares nothing; the job still
    // counts as done below.
    try {
      std::string refused;
      // A refused document yields no value and puts the reason in the string; throwing it sends
      // refusals through the same handler as other failures.
      const auto document = standins::bounded_json::parse(content, &refused);
      if (!document) throw std::runtime_error(refused);
      if (const auto last_modified = read_last_modified(*document))
        checker->on_last_modified(uuid_, *last_modified, build_id_);
      else
        NORV_LOG_WARN("No usable lastModified in %s", getUrl().c_str());
    } catch (const std::exception& e) {
      NORV_LOG_ERROR("Exception while parsing access group time stamp of %s: %s", getUrl().c_str(), e.what());
    }
  }
  // Stays outside the success branch and the try block, so failed, aborted and unreadable
  // downloads are counted too.
  checker->on_last_modified_job_done(uuid_);
}

void keymaster_content_job::fail(const std::string& message, std::int32_t code) {
  NORV_LOG_ERROR("%s", message.c_str());
  report_error(code, message);
  report_event("keymaster_content_job", message);
}

void keymaster_content_job::onComplete(std::int32_t result, const std::string& content) {
  // Declared outside the try block so that the checker stays alive through the handler and can
  // still be told that the job is done.
  std::shared_ptr<keymaster_checker> checker;
  try {
    checker = checker_.lock();
    if (!checker) return;
    if (result == norv::downloader::Success) {
      if (!content.empty()) {
        norv::protocol::updates::AccessGroup group;
        // The outcome is dropped on purpose: a failed conversion leaves the record empty, and the
        // checker then reports it as a group without keys (702).
        static_cast<void>(norv::util::protobuf::proto_from_json_string(content, group, false, false));
        checker->on_content(group, build_id_);
      } else {
        fail(utils::string::Format("Received empty contents for url: %s", getUrl().c_str()), 700);
      }
    }
  } catch (const std::exception& e) {
    fail(utils::string::Format("Exception while parsing update content: %s!", e.what()), 601);
  }
  // Counted as done in every case, so that the checker's batch ends and leaves the keymaster.
  if (checker) checker->on_content_job_done(uuid_);
}

}  // namespace norv::pipeline
