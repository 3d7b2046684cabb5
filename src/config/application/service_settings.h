#pragma once
// Settings for the service credentials the product ships with (the crash-report addresses, which
// carry each project's public key, and the account-service client identifiers) and for the
// addresses of the web services the system asks (brand, geo-location). Each has its built-in
// default (application_constants.h, service_endpoints.h) and can be replaced by a deployment, or
// a test, through an environment variable, so no code spreads these texts around.
//
//   NORV_CRASH_REPORT_DSN_1 .. NORV_CRASH_REPORT_DSN_3
//   NORV_ACCOUNT_CLIENT_ID_SANDBOX, NORV_ACCOUNT_CLIENT_ID_PRODUCTION
//   NORV_BRAND_SERVICE_URL, NORV_GEO_SERVICE_URL
//
// An empty variable counts as unset. Any thread may call these functions.

#include <string>

namespace norv::configuration::settings {

enum class crash_report_project { first = 1, second = 2, third = 3 };
enum class account_environment { sandbox, production };

std::string crash_report_dsn(crash_report_project project);
std::string account_client_id(account_environment environment);

// The brand service's "/brand" address and the geo-location service's base address (HTTPS).
std::string brand_service_url();
std::string geo_service_url();

}  // namespace norv::configuration::settings
