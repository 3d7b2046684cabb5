/*
 * Answers the region question either with one HTTPS request or from a feature flag.
 * make_region_service picks the source once, by whether the flag exists. On the web path,
 * retrieve_region hands back a value or an error text, and GetRegion turns an error into a warning
 * and an empty string. The feature store may be absent, so its pointer is checked before each use.
 */
#include "pipl/region_service.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "config/application/service_settings.h"
#include "config/feature_flags/feature_keys.h"
#include "config/feature_flags/features.h"
#include "crash_reporting/sentry.h"
#include "logging/log.h"
#include "standins/bounded_json.h"
#include "standins/cprlite.h"

namespace norv::pipl {
namespace {

using norv::crash_reporting::sentry;
using norv::util::feature_flags::features;

constexpr std::chrono::milliseconds kLookupTimeout{5000};
constexpr auto kEventLevel = norv::crash_reporting::warning;  // level 1
constexpr const char* kEventType = "pipl";

bool https_url(const std::string& url) {
  std::string scheme = url.substr(0, 8);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme == "https://";
}

}  // namespace

utils::Expected<std::string> retrieve_region(std::chrono::milliseconds timeout) {
  const std::string url = norv::configuration::settings::geo_service_url();
  if (!https_url(url))
    return utils::Unexpected("Request failed: the geo-location service address is not https");

  cprlite::Response response;
  try {
    response = cprlite::Get(cprlite::Url{url}, cprlite::Parameters{}, cprlite::Timeout{timeout},
                            cprlite::Header{{"content-type", "application/json; charset=utf-8"},
                                            {"user-agent", "norv-geo-cvplus"}});
  } catch (const std::exception& error) {
    sentry::exception_event(kEventLevel, kEventType, kEventType, "Exception in retrieve region: %s",
                            error.what());
    return utils::Unexpected(std::string("Request failed: ") + error.what());
  }
  // A transport error is reported but does not end the call: the body is still parsed, and an
  // empty one reaches the caller as "JSON parse failed: ...".
  if (response.error) {
    sentry::exception_event(kEventLevel, kEventType, kEventType, "Failed to retrieve region: %s(%d)",
                            response.error.message.c_str(), static_cast<int>(response.error.code));
  }
  // The status is not examined: a body that names a region counts whatever the status.
  try {
    std::string refused;
    const auto answer = standins::bounded_json::parse(response.text, &refused);
    if (!answer) throw std::runtime_error(refused);
    // get throws when the member is not a string, so {"region":5} ends in the catch below, like
    // text the parser refused.
    if (answer->is_object() && answer->contains("region")) return answer->at("region").get<std::string>();
    return std::string();
  } catch (const std::exception& error) {
    return utils::Unexpected(std::string("JSON parse failed: ") + error.what());
  }
}

std::string DefaultRegionService::GetRegion() {
  auto region = retrieve_region(kLookupTimeout);
  if (region) return std::move(region).Value();
  NORV_LOG_WARN("Region service error: %s", region.GetError().message.c_str());
  return {};
}

std::string FeatureFlagRegionService::GetRegion() {
  const features* store = features::instance();
  const bool china =
      store != nullptr && store->is_enabled(norv::util::feature_flags::keys::pipl_cn_enabled, false);
  return china ? "CN" : "US";
}

std::unique_ptr<IPiplRegionService> make_region_service() {
  const features* store = features::instance();
  // Presence is tested, not value: a flag stored as false still selects the flag service, which
  // answers "US" without a request.
  if (store != nullptr && store->contains(norv::util::feature_flags::keys::pipl_cn_enabled))
    return std::make_unique<FeatureFlagRegionService>();
  return std::make_unique<DefaultRegionService>();
}

}  // namespace norv::pipl
