/*
 * Resolves each credential or address at the moment of the call: the environment variable if it
 * holds text, otherwise the built-in constant. The public functions choose the variable and its
 * default and leave the lookup to setting(). Nothing is cached, so a changed variable shows in the
 * next call.
 */
#include "config/application/service_settings.h"

#include <cstdlib>

#include "config/application/application_constants.h"
#include "config/application/service_endpoints.h"

namespace norv::configuration::settings {
namespace {

std::string setting(const char* variable, const std::string& fallback) {
  const char* value = std::getenv(variable);
  // The null test must come before the look at the first character, because getenv returns null
  // for an unset variable.
  return (value && *value) ? std::string(value) : fallback;
}

}  // namespace

std::string crash_report_dsn(crash_report_project project) {
  switch (project) {
    case crash_report_project::first:
      return setting("NORV_CRASH_REPORT_DSN_1", application::default_crash_report_dsn_1);
    case crash_report_project::second:
      return setting("NORV_CRASH_REPORT_DSN_2", application::default_crash_report_dsn_2);
    case crash_report_project::third:
      return setting("NORV_CRASH_REPORT_DSN_3", application::default_crash_report_dsn_3);
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast.
  return {};
}

std::string account_client_id(account_environment environment) {
  return environment == account_environment::production
             ? setting("NORV_ACCOUNT_CLIENT_ID_PRODUCTION", endpoints::default_account_client_id_production)
             : setting("NORV_ACCOUNT_CLIENT_ID_SANDBOX", endpoints::default_account_client_id_sandbox);
}

std::string brand_service_url() { return setting("NORV_BRAND_SERVICE_URL", application::brand_service_url); }

std::string geo_service_url() { return setting("NORV_GEO_SERVICE_URL", endpoints::geo_location_service_url); }

}  // namespace norv::configuration::settings
