/*
 * Checks the conversion by its visible result: each JSON value is turned into an SDK value,
 * printed back by the SDK and compared as text.
 */
#include "crash_reporting/sentry_value_conversion.h"

#include <string>

#include <gtest/gtest.h>

namespace norv::crash_reporting {
namespace {

// Releases both the SDK's text and the value's reference, so callers get a plain string and own
// nothing.
std::string converted(const nlohmann::json& value) {
  sentry_value_t sdk_value = to_sentry_value(value);
  char* text = sentry_value_to_json(sdk_value);
  std::string result = text;
  sentry_free(text);
  sentry_value_decref(sdk_value);
  return result;
}

TEST(ToSentryValue, IntegersKeepTheirLow32Bits) {
  EXPECT_EQ(converted(4294967297LL), "1");
  EXPECT_EQ(converted(-5), "-5");
  // All 64 bits are set, so the low 32 bits are all ones, which is -1 as a signed number.
  EXPECT_EQ(converted(nlohmann::json(std::uint64_t{0xFFFFFFFFFFFFFFFFULL})), "-1");
  EXPECT_EQ(converted(2147483648LL), "-2147483648");
}

TEST(ToSentryValue, ScalarsObjectsAndArraysKeepTheirShape) {
  EXPECT_EQ(converted(1.5), "1.5");
  EXPECT_EQ(converted(true), "true");
  EXPECT_EQ(converted("t\u00e9xt"), "\"t\u00e9xt\"");
  const auto nested = nlohmann::json::parse(R"({"a":[1,"b",{"c":false}],"d":{}})");
  EXPECT_EQ(converted(nested), R"({"a":[1,"b",{"c":false}],"d":{}})");
}

TEST(ToSentryValue, UnsupportedKindsBecomeANamedText) {
  // The outer quotes belong to the expected text, because the result is a JSON string that
  // describes the value.
  EXPECT_EQ(converted(nullptr), R"("unsupported type 'null': null")");
  EXPECT_EQ(converted(nlohmann::json::binary({1, 2})),
            R"("unsupported type 'binary': {\"bytes\":[1,2],\"subtype\":null}")");
  EXPECT_EQ(converted(nlohmann::json(nlohmann::json::value_t::discarded)),
            R"("unsupported type 'discarded': <discarded>")");
}

}  // namespace
}  // namespace norv::crash_reporting
