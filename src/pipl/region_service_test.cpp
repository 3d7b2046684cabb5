/*
 * Runs the region lookup against a loopback HTTPS server inside a temporary system root. The
 * fixture trusts the test authority and points NORV_GEO_SERVICE_URL at the server, so the code
 * under test reaches it through its ordinary setting. A test then sets the answer for "/" and
 * checks the region, the captured log and the recorded requests. Crash reports are gathered only
 * after a call of capture_crash_reports.
 */
#include "pipl/region_service.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/application/service_settings.h"
#include "config/feature_flags/features.h"
#include "crash_reporting/sentry.h"
#include "crash_reporting/sentry_impl.h"
#include "testing/http_server/loopback_server.h"
#include "testing/log_capture.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"

namespace norv::pipl {
namespace {

using norv::crash_reporting::sentry;
using norv::util::feature_flags::features;
using testing_support::http::Answer;
using testing_support::http::LoopbackServer;

class RegionTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    testing_support::pki::SigningFixtures::shared().trust_ca(root_.path());
    setenv("NORV_GEO_SERVICE_URL", server_.https_url("/").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NORV_GEO_SERVICE_URL");
    // The crash reporter's hook holds a pointer to this fixture, so the reporter has to go before
    // events_ does; the flag store is dropped too, because the first test counts on finding none.
    sentry::destroy();
    features::destroy();
  }

  // Crash reports go to `events_` instead of anywhere else.
  void capture_crash_reports() {
    sentry::impl::settings setup;
    setup.backend = norv::configuration::settings::crash_report_dsn(
        norv::configuration::settings::crash_report_project::first);
    setup.release = "quillet2@2.0.0";
    setup.opted_in = true;
    setup.sample_low = 0.0;
    setup.sample_high = 0.05;  // warnings and errors pass
    setup.hook = [this](const std::string& text) {
      const auto value = nlohmann::json::parse(text);
      // Only events with an "exception" member are kept, so other traffic of the reporter cannot
      // disturb the count of events.
      if (value.is_object() && value.contains("exception")) events_.push_back(value);
    };
    sentry::create(std::make_unique<sentry::impl>(std::move(setup))).get_impl().initialize_sdk();
  }

  testing_support::LogCapture log_;
  LoopbackServer server_;
  std::vector<nlohmann::json> events_;
};

TEST_F(RegionTest, TheFlagDecidesWhenPresentWhateverItsValue) {
  EXPECT_NE(dynamic_cast<DefaultRegionService*>(make_region_service().get()), nullptr);  // no store at all
  EXPECT_EQ(FeatureFlagRegionService().GetRegion(), "US");

  auto& store = features::create_if_absent();
  EXPECT_NE(dynamic_cast<DefaultRegionService*>(make_region_service().get()), nullptr);  // flag absent
  store.set("pipl_cn_enabled", false);
  // The stored value is false here, yet the flag service is chosen, since the choice rests on the
  // name being in the store.
  auto chosen = make_region_service();
  ASSERT_NE(dynamic_cast<FeatureFlagRegionService*>(chosen.get()), nullptr);
  EXPECT_EQ(chosen->GetRegion(), "US");
  store.set("pipl_cn_enabled", true);
  EXPECT_EQ(make_region_service()->GetRegion(), "CN");
  // The web service was built twice above but never asked, and building it sends nothing.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RegionTest, TheServiceAnswerIsReadWhateverTheStatus) {
  struct Case {
    Answer answer;
    std::string expected;
    bool warned;
  };
  // The rows separate "no region" from "no usable answer". Valid JSON without the member, {} or
  // [1], gives "" silently, while a number as region, text that is not JSON and an empty body give
  // "" with a warning. The statuses 500 and 404 change nothing: the first still yields "DE", the
  // second fails only for its empty body.
  const Case cases[] = {
      {Answer{.status = 500, .body = R"({"region":"DE"})"}, "DE", false},
      {Answer{.body = R"({"region":"US","other":1})"}, "US", false},
      {Answer{.body = "{}"}, "", false},
      {Answer{.body = "[1]"}, "", false},
      {Answer{.body = R"({"region":5})"}, "", true},
      {Answer{.body = "not json"}, "", true},
      {Answer{.status = 404, .body = ""}, "", true},
  };
  for (const auto& c : cases) {
    server_.set("/", c.answer);
    // The log keeps growing over the rows, so each row is judged by the increase: one more line if
    // it warns, none otherwise.
    const auto before = log_.matching("Region service error: ").size();
    EXPECT_EQ(DefaultRegionService().GetRegion(), c.expected) << c.answer.body;
    const auto warnings = log_.matching("Region service error: ");
    ASSERT_EQ(warnings.size(), before + (c.warned ? 1 : 0)) << c.answer.body;
    if (c.warned) {
      EXPECT_EQ(warnings.back().level, spdlog::level::warn);
      EXPECT_EQ(warnings.back().text.rfind("Region service error: JSON parse failed: ", 0), 0u)
          << warnings.back().text;
    }
  }
}

TEST_F(RegionTest, TheRequestCarriesExactlyItsTwoHeaders) {
  server_.set("/", Answer{.body = R"({"region":"SE"})"});
  ASSERT_EQ(DefaultRegionService().GetRegion(), "SE");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tls);
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].header("user-agent"), "norv-geo-cvplus");
  // Besides those two only what HTTP itself needs.
  for (const auto& [name, value] : requests[0].headers) {
    // Header names are case-insensitive in HTTP, so they are compared in lower case.
    const std::string lower = [&] {
      std::string text = name;
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    }();
    EXPECT_TRUE(lower == "content-type" || lower == "user-agent" || lower == "host" || lower == "accept")
        << name;
  }
}

TEST_F(RegionTest, ASilentServerEndsWithinTheTimeOutAndIsReported) {
  capture_crash_reports();
  server_.set("/", Answer{.silent = true});
  const auto started = std::chrono::steady_clock::now();
  const auto region = retrieve_region(std::chrono::milliseconds(400));
  // The bound is far above the 400 ms limit, leaving room for a slow machine while still catching
  // a wait that ignores the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(region);
  // The timeout comes back as an error inside the response, not as an exception, so the lookup
  // goes on to parse the empty body and the caller sees the parser's message instead of "Request
  // failed: ".
  EXPECT_EQ(region.GetError().message.rfind("JSON parse failed: ", 0), 0u);
  EXPECT_EQ(region.GetError().code, 0u);
  // One event, not two: the transport error is reported, the parse failure that follows it is only
  // returned.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["exception"]["type"], "pipl");
  const std::string value = events_[0]["exception"]["value"];
  EXPECT_EQ(value.rfind("Failed to retrieve region: ", 0), 0u) << value;
  EXPECT_NE(value.find("(8)"), std::string::npos) << value;  // OPERATION_TIMEDOUT
}

TEST_F(RegionTest, AnUntrustedServerOrAPlainAddressGivesNoRegion) {
  server_.set("/", Answer{.body = R"({"region":"DE"})"});
  // Takes away the trust that SetUp gave the test authority, so the TLS connection fails although
  // the server has "DE" ready.
  std::filesystem::remove_all(root_.path() / ".system/trust/root");
  EXPECT_EQ(DefaultRegionService().GetRegion(), "");
  setenv("NORV_GEO_SERVICE_URL", server_.http_url("/").c_str(), 1);
  const auto plain = retrieve_region(std::chrono::milliseconds(1000));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.GetError().message.rfind("Request failed: ", 0), 0u);
  // Covers both halves of the test: the untrusted connection broke before a request was sent, and
  // the plain address was refused before connecting.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace norv::pipl
