/*
 * Changes environment variables inside the test process and checks that the next call sees each
 * change. The second crash-report variable goes through unset, set and empty. Variables the test
 * sets are removed again, so they do not reach later tests in the same process.
 */
#include "config/application/service_settings.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "config/application/application_constants.h"
#include "config/application/service_endpoints.h"

namespace {

using namespace norv::configuration;

TEST(ServiceSettings, DefaultsUnlessTheDeploymentSetsThem) {
  // The variable may be inherited from the surrounding environment, so it is cleared before the
  // default is checked.
  unsetenv("NORV_CRASH_REPORT_DSN_2");
  EXPECT_EQ(settings::crash_report_dsn(settings::crash_report_project::second),
            application::default_crash_report_dsn_2);
  setenv("NORV_CRASH_REPORT_DSN_2", "https://key@reports.internal/7", 1);
  EXPECT_EQ(settings::crash_report_dsn(settings::crash_report_project::second), "https://key@reports.internal/7");
  setenv("NORV_CRASH_REPORT_DSN_2", "", 1);  // empty counts as unset
  EXPECT_EQ(settings::crash_report_dsn(settings::crash_report_project::second),
            application::default_crash_report_dsn_2);
  unsetenv("NORV_CRASH_REPORT_DSN_2");

  setenv("NORV_ACCOUNT_CLIENT_ID_PRODUCTION", "11111111-2222-3333-4444-555555555555", 1);
  EXPECT_EQ(settings::account_client_id(settings::account_environment::production),
            "11111111-2222-3333-4444-555555555555");
  // Only the production variable was set, so the sandbox identifier must not follow it.
  EXPECT_EQ(settings::account_client_id(settings::account_environment::sandbox),
            endpoints::default_account_client_id_sandbox);
  unsetenv("NORV_ACCOUNT_CLIENT_ID_PRODUCTION");

  unsetenv("NORV_BRAND_SERVICE_URL");
  unsetenv("NORV_GEO_SERVICE_URL");
  EXPECT_EQ(settings::brand_service_url(), application::brand_service_url);
  EXPECT_EQ(settings::geo_service_url(), endpoints::geo_location_service_url);
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(application::brand_service_url.rfind("https://", 0), 0u);
  EXPECT_EQ(endpoints::geo_location_service_url.rfind("https://", 0), 0u);
  setenv("NORV_BRAND_SERVICE_URL", "https://127.0.0.1:4443/brand", 1);
  EXPECT_EQ(settings::brand_service_url(), "https://127.0.0.1:4443/brand");
  unsetenv("NORV_BRAND_SERVICE_URL");
}

}  // namespace
