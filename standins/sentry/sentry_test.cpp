/*
 * Checks the SDK's C interface at two levels. The SentryValues tests build values without
 * sentry_init, render them through to_json_text and compare the JSON. The SentrySdkTest tests
 * start the SDK in SetUp, capture events and read the envelope files back from the outbox folder,
 * so they judge what reached the disk. Ownership runs through both: a value handed to a container,
 * a breadcrumb, an extra or a capture is no longer the test's to release, while a value the test
 * keeps needs one sentry_value_decref.
 */
#include "sentry/sentry.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standins/system_root.h"
#include "testing/temp_system_root.h"

namespace {

// The text is copied before sentry_free takes the buffer back, so the caller holds nothing that
// needs freeing. The value is only read and stays the caller's to release.
std::string to_json_text(sentry_value_t value) {
  char* text = sentry_value_to_json(value);
  std::string result(text);
  sentry_free(text);
  return result;
}

class SentrySdkTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    auto* options = sentry_options_new();
    sentry_options_set_dsn(options, "https://key@crash.example/1");
    sentry_options_set_release(options, "quillet2@1.0");
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against an SDK
    // that did not start. TearDown still runs.
    ASSERT_EQ(sentry_init(options), 0);
  }
  void TearDown() override { sentry_close(); }

  std::filesystem::path outbox() const { return standins::root::system_folder() / "sentry" / "outbox"; }

  std::vector<std::filesystem::path> envelopes() const {
    std::vector<std::filesystem::path> found;
    // directory_iterator throws on a missing folder, so an outbox that was never created has to
    // count as no envelopes. The order of the entries is unspecified.
    if (std::filesystem::exists(outbox()))
      for (const auto& entry : std::filesystem::directory_iterator(outbox())) found.push_back(entry.path());
    return found;
  }

  // The three lines of an envelope: header, item header, event.
  static std::vector<nlohmann::json> read_envelope(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<nlohmann::json> lines;
    // parse throws on a line that is not JSON, an empty one included, and that fails the calling
    // test.
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
};

TEST(SentryValues, BuildNestedValuesAndWriteThemAsJsonInInsertionOrder) {
  auto object = sentry_value_new_object();
  sentry_value_set_by_key(object, "z", sentry_value_new_int32(-7));
  sentry_value_set_by_key(object, "a", sentry_value_new_string("t\"ext"));
  auto list = sentry_value_new_list();
  sentry_value_append(list, sentry_value_new_bool(1));
  sentry_value_append(list, sentry_value_new_double(0.5));
  sentry_value_append(list, sentry_value_new_null());
  sentry_value_set_by_key(object, "list", list);
  sentry_value_set_by_key(object, "z", sentry_value_new_int32(3));  // replaces, keeps the place

  EXPECT_EQ(to_json_text(object), R"({"z":3,"a":"t\"ext","list":[true,0.5,null]})");
  // The lookups lend the members without adding a reference, so neither needs a decref; the one on
  // the object below releases the list and the strings with it.
  EXPECT_EQ(sentry_value_get_length(sentry_value_get_by_key(object, "list")), 3u);
  EXPECT_STREQ(sentry_value_as_string(sentry_value_get_by_key(object, "a")), "t\"ext");
  sentry_value_decref(object);
}

TEST(SentryValues, SettingOnANonObjectReleasesTheValue) {
  auto list = sentry_value_new_list();
  // A refused value is already released when the call returns, so only the list and the text are
  // released below.
  EXPECT_NE(sentry_value_set_by_key(list, "k", sentry_value_new_string("leaks if kept")), 0);
  auto text = sentry_value_new_string("x");
  EXPECT_NE(sentry_value_append(text, sentry_value_new_object()), 0);
  sentry_value_decref(list);
  sentry_value_decref(text);
}

TEST(SentryValues, EventsCarryIdTimestampLevelAndMessage) {
  auto event = sentry_value_new_message_event(SENTRY_LEVEL_WARNING, "logger_name", "hello");
  const auto json = nlohmann::json::parse(to_json_text(event));
  // 36 characters are 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(json["event_id"].get<std::string>().size(), 36u);
  EXPECT_FALSE(json["timestamp"].get<std::string>().empty());
  EXPECT_EQ(json["level"], "warning");
  EXPECT_EQ(json["logger"], "logger_name");
  EXPECT_EQ(json["message"]["formatted"], "hello");
  sentry_value_decref(event);
}

TEST(SentryValues, AStackTraceWithoutAddressesRecordsTheCallersFrames) {
  auto event = sentry_value_new_event();
  sentry_event_value_add_stacktrace(event, nullptr, 0);
  const auto json = nlohmann::json::parse(to_json_text(event));
  const auto& frames = json["threads"]["values"][0]["stacktrace"]["frames"];
  ASSERT_GT(frames.size(), 2u);
  EXPECT_EQ(frames[0]["instruction_addr"].get<std::string>().substr(0, 2), "0x");
  sentry_value_decref(event);
}

TEST_F(SentrySdkTest, CapturedEventBecomesAnEnvelopeWithExtrasBreadcrumbsAndRelease) {
  sentry_add_breadcrumb(sentry_value_new_breadcrumb("default", "first step"));
  sentry_set_extra("device", sentry_value_new_string("desk"));
  auto event = sentry_value_new_message_event(SENTRY_LEVEL_ERROR, nullptr, "went wrong");
  // The outbox is read straight after this call, so the envelope has to be on disk by the time it
  // returns.
  const sentry_uuid_t id = sentry_capture_event(event);
  ASSERT_FALSE(sentry_uuid_is_nil(&id));

  const auto files = envelopes();
  ASSERT_EQ(files.size(), 1u);
  // 36 characters of id and the terminating zero.
  char id_text[37];
  sentry_uuid_as_string(&id, id_text);
  EXPECT_EQ(files[0].filename(), std::string(id_text) + ".envelope");
  // The mask keeps the nine read, write and execute bits, so equality means exactly 0600: a single
  // group or other bit fails the test.
  EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const auto lines = read_envelope(files[0]);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["event_id"], id_text);
  EXPECT_EQ(lines[0]["dsn"], "https://key@crash.example/1");
  EXPECT_EQ(lines[1]["type"], "event");
  // Parsing into nlohmann::json sorts the keys, but a compact dump has the same number of bytes in
  // whatever key order, so it can still be compared with the item header's length.
  EXPECT_EQ(lines[1]["length"], lines[2].dump().size());
  EXPECT_EQ(lines[2]["message"]["formatted"], "went wrong");
  EXPECT_EQ(lines[2]["release"], "quillet2@1.0");
  EXPECT_EQ(lines[2]["extra"]["device"], "desk");
  ASSERT_EQ(lines[2]["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(lines[2]["breadcrumbs"]["values"][0]["message"], "first step");
}

TEST_F(SentrySdkTest, AnExtraAppliesUntilRemoved) {
  sentry_set_extra("context", sentry_value_new_int32(1));
  sentry_capture_event(sentry_value_new_event());
  sentry_remove_extra("context");
  sentry_capture_event(sentry_value_new_event());

  int with_extra = 0;
  // Counts rather than looking at a particular file, because the listing does not tell which
  // envelope came first.
  for (const auto& file : envelopes())
    with_extra += read_envelope(file)[2]["extra"].contains("context") ? 1 : 0;
  EXPECT_EQ(envelopes().size(), 2u);
  EXPECT_EQ(with_extra, 1);
}

TEST_F(SentrySdkTest, KeepsTheLastHundredBreadcrumbs) {
  // 105 crumbs, "0" to "104", are five over the limit, so "0" to "4" drop out and "5" becomes the
  // oldest.
  for (int i = 0; i < 105; ++i)
    sentry_add_breadcrumb(sentry_value_new_breadcrumb("default", std::to_string(i).c_str()));
  sentry_capture_event(sentry_value_new_event());
  const auto crumbs = read_envelope(envelopes().at(0))[2]["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front()["message"], "5");
  EXPECT_EQ(crumbs.back()["message"], "104");
}

TEST_F(SentrySdkTest, WithoutInitNothingIsWrittenAndValuesAreReleased) {
  // Undoes SetUp. TearDown closes once more, so sentry_close has to bear a second call.
  sentry_close();
  sentry_add_breadcrumb(sentry_value_new_breadcrumb("default", "dropped"));
  sentry_set_extra("dropped", sentry_value_new_string("value"));
  const sentry_uuid_t id = sentry_capture_event(sentry_value_new_event());
  EXPECT_TRUE(sentry_uuid_is_nil(&id));
  EXPECT_TRUE(envelopes().empty());
}

}  // namespace
