/*
 * Exercises the reporting front end from the static calls to the delivered event. Results are read
 * in one of two places: without a hook, events pass through the SDK into the crash-report outbox;
 * with one, they arrive in `hooked_` as parsed JSON and the outbox stays empty. The fixture's
 * helpers create the singleton with sampling that lets warnings and errors through, so a missing
 * event points to the gate under test. Tests that need a running SDK call `initialize_sdk`
 * themselves, since events before that are only queued.
 */
#include "crash_reporting/sentry.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/application/service_settings.h"
#include "config/feature_flags/features.h"
#include "crash_reporting/scrub_pii.h"
#include "crash_reporting/sentry_impl.h"
#include "standins/system_root.h"
#include "testing/crash_report_outbox.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::crash_reporting {
namespace {

using json = nlohmann::json;
namespace settings_ns = norv::configuration::settings;

class CrashReportingTest : public testing_support::SystemRootTest {
 protected:
  // Both singletons are process-wide, so they have to go before the next test. The hook also
  // captures the fixture, which makes it necessary to destroy the impl while `hooked_` still
  // exists.
  void TearDown() override {
    sentry::destroy();
    norv::util::feature_flags::features::destroy();
  }

  // A singleton with a backend, opted in, whose sampling lets warnings and errors through.
  sentry::impl& create(sentry::impl::settings setup = {}) {
    // Only an empty backend is filled in, but release, opt-in and sampling range are overwritten
    // whatever the caller passed. Warning and error rolls reach at most 0.05, below the threshold
    // of 0.1.
    if (setup.backend.empty())
      setup.backend = settings_ns::crash_report_dsn(settings_ns::crash_report_project::first);
    setup.release = "quillet2@2.0.0";
    setup.opted_in = true;
    setup.sample_low = 0.0;
    setup.sample_high = 0.05;
    return sentry::create(std::make_unique<sentry::impl>(std::move(setup))).get_impl();
  }

  // Events delivered to a hook instead of the SDK.
  sentry::impl& create_with_hook(sentry::impl::settings setup = {}) {
    // The impl calls the hook synchronously while it holds its lock, so `hooked_` is complete as
    // soon as the reporting call returns.
    setup.hook = [this](const std::string& text) { hooked_.push_back(json::parse(text)); };
    return create(std::move(setup));
  }

  static std::vector<json> outbox_events() { return testing_support::CrashReportOutbox::events(); }

  // The hook also receives breadcrumbs and provider values. Only SDK events carry an "event_id",
  // which is what tells them apart here.
  std::vector<json> hooked_events() const {
    std::vector<json> events;
    for (const auto& value : hooked_)
      if (value.is_object() && value.contains("event_id")) events.push_back(value);
    return events;
  }

  testing_support::LogCapture log_;
  std::vector<json> hooked_;
};

// The empty log matters as much as the empty outbox: the impl logs a line for each breadcrumb and
// event, so no record means that none of the three calls got that far.
TEST_F(CrashReportingTest, WithoutASingletonNothingHappens) {
  sentry::breadcrumb(info, "cat", "crumb %d", 1);
  sentry::simple_event(error, "cat", "event %s", "x");
  sentry::exception_event(error, "module", "type", "exception %d", 2);
  EXPECT_TRUE(log_.records().empty());
  EXPECT_TRUE(outbox_events().empty());
}

TEST_F(CrashReportingTest, ASimpleEventLandsInTheOutboxScrubbed) {
  create().initialize_sdk();
  sentry::breadcrumb(info, "install", "started for jane@example.com");
  // One message holds four things to scrub: a Windows path, HTML tags, an e-mail address and a
  // password. The path becomes a hashed token, and the line with the password is clipped right
  // after that word.
  sentry::simple_event(error, "installer", "Copy of '%s' failed <b>for</b> jane@corp.example\npassword=%s",
                       "C:\\Users\\jane\\a.log", "hunter2");

  const auto events = outbox_events();
  ASSERT_EQ(events.size(), 1u);
  const json& event = events[0];
  EXPECT_EQ(event["message"]["formatted"],
            "Copy of 'path#3ff465c3e0373317' failed <html_tag_removed>for<html_tag_removed> " +
                std::string(kScrubbedEmailAddress) + "\n[line clipped after 'password']");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "sentry_singleton");
  EXPECT_EQ(event["transaction"], "installer");
  EXPECT_EQ(event["release"], "quillet2@2.0.0");
  EXPECT_FALSE(event["threads"]["values"][0]["stacktrace"]["frames"].empty());
  // The breadcrumb was reported before the event, so the SDK attaches it to the event at capture.
  ASSERT_EQ(event["breadcrumbs"]["values"].size(), 1u);
  const json& crumb = event["breadcrumbs"]["values"][0];
  EXPECT_EQ(crumb["message"], "started for " + std::string(kScrubbedEmailAddress));
  EXPECT_EQ(crumb["category"], "install");
  EXPECT_EQ(crumb["level"], "info");
  EXPECT_EQ(crumb["type"], "default");
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Breadcrumb added\n"));
}

TEST_F(CrashReportingTest, AnExceptionEventCarriesTypeModuleAndScrubbedValueButNoLevelOfItsOwn) {
  create_with_hook().initialize_sdk();
  // Fatal bypasses sampling. Its level appears in the log line checked below, but not as a key of
  // the event.
  sentry::exception_event(fatal, "updates", "std::runtime_error", "lost %s", "/Users/jane/file");

  const auto events = hooked_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0]["exception"],
      (json{{"type", "std::runtime_error"}, {"value", "lost path#d23cc6bbebd2185e"}, {"module", "updates"}}));
  EXPECT_FALSE(events[0].contains("level"));
  EXPECT_TRUE(outbox_events().empty());  // the hook replaces the SDK
  EXPECT_TRUE(log_.contains(
      spdlog::level::info, "Sentry exception event fatal std::runtime_error - lost path#d23cc6bbebd2185e\n"));
}

TEST_F(CrashReportingTest, AFormatTheFormatterRejectsBecomesTheErrorText) {
  create_with_hook().initialize_sdk();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  sentry::simple_event(fatal, "cat", "%ls", L"\xD800");  // a lone surrogate cannot be converted
#pragma GCC diagnostic pop
  ASSERT_EQ(hooked_events().size(), 1u);
  // The failure does not suppress the report: the event still goes out, with the replacement text
  // as its message.
  EXPECT_EQ(hooked_events()[0]["message"]["formatted"], "Error occurred during format string!");
}

// The cases cover an ordinary text, an empty result and 5000 characters, which shows that long
// output is not cut to a fixed buffer.
TEST_F(CrashReportingTest, FormatMessageMeasuresExactly) {
  auto format = [](const char* text, ...) {
    va_list arguments;
    va_start(arguments, text);
    std::string result = sentry::format_message(text, arguments);
    va_end(arguments);
    return result;
  };
  EXPECT_EQ(format("%s-%d", "abc", 42), "abc-42");
  EXPECT_EQ(format("%s", ""), "");
  EXPECT_EQ(format("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}

TEST_F(CrashReportingTest, SamplingPassesFatalAndDropsDebugAndUnknownLevels) {
  sentry::impl::settings setup;
  create_with_hook(std::move(setup)).initialize_sdk();
  sentry::simple_event(debug, "cat", "debug");
  // 7 stands for a level outside the enumeration. Like debug it gets a fixed roll of 1.0, which
  // accounts for the two identical log lines expected below.
  sentry::simple_event(static_cast<level_t>(7), "cat", "unknown");
  sentry::simple_event(fatal, "cat", "fatal");
  sentry::simple_event(warning, "cat", "warning");
  sentry::simple_event(error, "cat", "error");

  std::vector<std::string> delivered;
  for (const auto& event : hooked_events()) delivered.push_back(event["message"]["formatted"]);
  EXPECT_EQ(delivered, (std::vector<std::string>{"fatal", "warning", "error"}));
  EXPECT_EQ(log_.matching("Sentry roll 1.000 > 0.100 - not sending.\n").size(), 2u);
  EXPECT_EQ(log_.matching("Sentry simple event unknown cat - unknown\n").size(), 1u);
}

TEST_F(CrashReportingTest, InfoEventsPassWhenTheirDrawIsAtMostOneFifth) {
  // With the range [0, 0.05] an info roll is 0.5 u, which passes the threshold 0.1 for u <= 0.2.
  sentry::impl::settings setup;
  setup.random_seed = 20261213;
  create_with_hook(std::move(setup)).initialize_sdk();
  // An engine with the same seed repeats the impl's draws, as long as each info event consumes
  // exactly one `generate_canonical` call and no other event draws in between.
  std::mt19937 same_engine(20261213);
  int expected = 0;
  for (int i = 0; i < 200; ++i) {
    const double u = std::generate_canonical<double, 53>(same_engine);
    // The arithmetic follows the order used by the impl, so rounding at the threshold falls the
    // same way in both.
    if (0.05 * u * 10 <= static_cast<double>(0.1f)) ++expected;
    sentry::simple_event(info, "cat", "info %d", i);
  }
  EXPECT_EQ(static_cast<int>(hooked_events().size()), expected);
  // About 40 of 200 events should pass. The wide bounds make sure the chosen seed gives a mix of
  // sent and dropped events, so that equal counts mean something.
  EXPECT_GT(expected, 20);
  EXPECT_LT(expected, 70);
}

TEST_F(CrashReportingTest, BeforeInitialisationEventsQueueUpToTheLimitAndBreadcrumbsAllStay) {
  sentry::impl::settings setup;
  setup.max_pending_events = 2;
  auto& impl = create(std::move(setup));
  // With a limit of 2 the third event pushes out the first, leaving events 2 and 3 in order.
  for (int i = 1; i <= 3; ++i) sentry::simple_event(error, "cat", "event %d", i);
  for (int i = 0; i < 150; ++i) sentry::breadcrumb(info, "cat", "crumb %d", i);

  const auto pending = impl.pending_events();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(json::parse(pending[0])["message"]["formatted"], "event 2");
  EXPECT_EQ(json::parse(pending[1])["message"]["formatted"], "event 3");
  EXPECT_EQ(impl.pending_breadcrumb_count(), 150u);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Breadcrumb pushed to queue (150)\n"));
  EXPECT_TRUE(outbox_events().empty());

  impl.initialize_sdk();  // the queued events go out, with the last 100 breadcrumbs
  const auto events = outbox_events();
  ASSERT_EQ(events.size(), 2u);
  // The queue held all 150 breadcrumbs; the cut to 100 happens in the SDK, which keeps only the
  // most recent ones.
  EXPECT_EQ(events[0]["breadcrumbs"]["values"].size(), 100u);
  EXPECT_EQ(impl.pending_events().size(), 0u);
}

TEST_F(CrashReportingTest, EachGateDropsTheEventWithItsLine) {
  auto& impl = create();
  impl.initialize_sdk();
  impl.set_opted_in(false);
  sentry::simple_event(error, "cat", "not opted in");
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Sentry not opted in, not sending Sentry event.\n"));

  // Opt-in is checked before the flag, so it has to be restored for the next event to reach the
  // flag gate.
  impl.set_opted_in(true);
  norv::util::feature_flags::features::create_if_absent().set("sentry_disabled", true);
  sentry::simple_event(error, "cat", "disabled");
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "Sentry disabled through feature flag, not sending Sentry event.\n"));
  EXPECT_TRUE(outbox_events().empty());

  norv::util::feature_flags::features::instance()->set("sentry_disabled", false);
  sentry::simple_event(error, "cat", "sent");
  EXPECT_EQ(outbox_events().size(), 1u);
}

TEST_F(CrashReportingTest, WithoutABackendEventsAreDroppedNotQueued) {
  // The singleton is built directly because the fixture's `create` would fill in a backend. The
  // event is fatal, so sampling cannot be what drops it.
  auto& impl = sentry::create(std::make_unique<sentry::impl>(sentry::impl::settings{})).get_impl();
  sentry::simple_event(fatal, "cat", "dropped");
  EXPECT_TRUE(impl.pending_events().empty());
}

TEST_F(CrashReportingTest, AnEventsOwnExtraIsRemovedAfterItButProviderExtrasStay) {
  auto& impl = create();
  impl.initialize_sdk();
  impl.add_extra_json_provider("device", [] { return json{{"cores", 8}}; });
  // 4294967297 is 2^32 + 1, so the 32-bit conversion leaves 1 in the delivered extra.
  impl.simple_event(error, "cat", "first", "context", json{{"big", 4294967297LL}});
  // An empty name means no extra at all, so this JSON is not sent even though it is not null.
  impl.simple_event(error, "cat", "second", "", json{{"ignored", true}});

  auto events = outbox_events();
  ASSERT_EQ(events.size(), 2u);
  // The test does not depend on the order in which the outbox lists the two events.
  if (events[0]["message"]["formatted"] != "first") std::swap(events[0], events[1]);
  EXPECT_EQ(events[0]["extra"]["context"], (json{{"big", 1}}));
  EXPECT_EQ(events[0]["extra"]["device"], (json{{"cores", 8}}));
  EXPECT_FALSE(events[1]["extra"].contains("context"));
  EXPECT_EQ(events[1]["extra"]["device"], (json{{"cores", 8}}));
}

TEST_F(CrashReportingTest, ProviderFailuresAndTimeoutsBecomeErrorObjects) {
  sentry::impl::settings setup;
  // Long enough that the throwing provider always answers in time on a loaded machine; the slow
  // one waits for the event to be sent, so it always runs into the deadline.
  setup.provider_deadline = std::chrono::milliseconds(1000);
  auto& impl = create_with_hook(std::move(setup));
  impl.initialize_sdk();
  auto release = std::make_shared<std::promise<void>>();
  // The shared future can be copied into the provider, which std::function requires of what it
  // stores.
  auto released = release->get_future().share();
  impl.add_extra_json_provider("throws", []() -> json { throw std::runtime_error("boom"); });
  impl.add_extra_json_provider("slow", [released] {
    released.wait();
    return json{{"late", true}};
  });
  sentry::simple_event(error, "cat", "with providers");
  // Released only after the send has returned, so the slow provider cannot answer in time but does
  // not stay blocked afterwards either.
  release->set_value();

  // The hook sees each provider's value, then the event.
  ASSERT_EQ(hooked_.size(), 3u);
  // Values arrive in the order of registration, and neither failure keeps the event from being
  // sent.
  EXPECT_EQ(hooked_[0], (json{{"error", "exception"}, {"what", "boom"}}));
  EXPECT_EQ(hooked_[1], (json{{"error", "timeout"}}));
  EXPECT_EQ(hooked_[2]["message"]["formatted"], "with providers");
}

}  // namespace
}  // namespace norv::crash_reporting
