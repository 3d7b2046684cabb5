#pragma once
// Test support for install steps that name things with the current brand: a fresh system root
// that trusts the test CA, a loopback brand service answering "Nova" (the service address is
// pointed at it for the test's length) and log capture.

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/http_server/loopback_server.h"
#include "testing/log_capture.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"

namespace norv::installer::test {

class BrandedRootTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    testing_support::pki::SigningFixtures::shared().trust_ca(root_.path());
    brand_service_.set("/brand", testing_support::http::Answer{.body = "Nova"});
    setenv("NORV_BRAND_SERVICE_URL", brand_service_.https_url("/brand").c_str(), 1);
  }
  void TearDown() override { unsetenv("NORV_BRAND_SERVICE_URL"); }

  testing_support::LogCapture log_;
  testing_support::http::LoopbackServer brand_service_;
};

}  // namespace norv::installer::test
