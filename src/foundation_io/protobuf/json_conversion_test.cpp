/*
 * Exercises the conversions in both directions with protobuf's own message types, so no generated
 * types of the project are needed. Field supplies strings, numbers and enumerations, Struct a type
 * with a special JSON form, and Timestamp a value that cannot be printed. The fixture captures log
 * records beside a temporary directory, which lets the tests check both the returned status and
 * whether a warning was written.
 */
#include "foundation_io/protobuf/json_conversion.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/type.pb.h>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::util::protobuf {
namespace {

using google::protobuf::Field;
namespace pbutil = google::protobuf::util;

class JsonConversionTest : public testing_support::SystemRootTest {
 protected:
  testing_support::LogCapture log_;
};

TEST_F(JsonConversionTest, ParsingFlagsDecideUnknownFieldsAndEnumCase) {
  struct Case {
    const char* json;
    bool ignore_unknown;
    bool case_insensitive;
    bool parsed;
  };
  // The pairs of rows differ in one flag and show that this flag alone changes the outcome. The
  // last two rows set both flags and still fail, since neither flag excuses a value of the wrong
  // type or text that is not JSON.
  const Case cases[] = {
      {R"({"name":"n","bogus":1})", false, false, false},
      {R"({"name":"n","bogus":1})", true, false, true},
      {R"({"kind":"type_double"})", false, false, false},
      {R"({"kind":"type_double"})", false, true, true},
      {R"({"kind":"TYPE_DOUBLE","number":7,"jsonName":"j"})", false, false, true},
      {R"({"number":"not a number"})", true, true, false},
      {"not json at all", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Field field;
    // Starts as a failure, so an OK status after a successful parse proves that the function wrote
    // to it.
    status result(pbutil::StatusCode::kUnknown, "untouched");
    EXPECT_EQ(proto_from_json_string(c.json, field, c.ignore_unknown, c.case_insensitive, &result), c.parsed);
    EXPECT_EQ(result.ok(), c.parsed);
    // The same input again without a status to fill: the null pointer must not change the answer.
    EXPECT_TRUE(proto_from_json_string(c.json, field, c.ignore_unknown, c.case_insensitive, nullptr) ==
                c.parsed);
  }
  Field field;
  ASSERT_TRUE(proto_from_json_string(R"({"kind":"type_double","number":7})", field, false, true));
  EXPECT_EQ(field.kind(), Field::TYPE_DOUBLE);
  EXPECT_EQ(field.number(), 7);
}

TEST_F(JsonConversionTest, ParseFailureIsLoggedAsAWarning) {
  Field field;
  status result;
  ASSERT_FALSE(proto_from_json_string(R"({"bogus":1})", field, false, false, &result));
  // Built from the returned status, so the test pins the log format without depending on
  // protobuf's wording of the error.
  const std::string expected =
      "Couldn't parse json string to proto: Error code: " + std::to_string(static_cast<int>(result.code())) +
      " Error message: " + std::string(result.message()) + "\n";
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].text, expected);
  EXPECT_EQ(records[0].function, "norv::util::protobuf::proto_from_json_string");
}

TEST_F(JsonConversionTest, FileReaderTellsNeitherMissingNorEmptyApart) {
  // missing.json is deliberately not created; the loop expects the same answer for both names.
  root_.write_file("empty.json", "");
  for (const char* name : {"missing.json", "empty.json"}) {
    SCOPED_TRACE(name);
    Field field;
    status result;
    EXPECT_FALSE(proto_from_json_file((root_.path() / name).string(), field, true, false, &result));
    // 3 is the numeric value of kInvalidArgument.
    EXPECT_EQ(static_cast<int>(result.code()), 3);
    EXPECT_EQ(result.message(), "File does not exist or is empty");
  }
  // Must come before the last parse of this test, which fails on an unknown field and so logs a
  // warning.
  EXPECT_TRUE(log_.records().empty());

  // Field has no member named extra, so the two reads below differ only in ignore_unknown_fields
  // and show that the flag reaches the parser.
  root_.write_file("field.json", R"({"name":"from file","extra":true})");
  Field field;
  EXPECT_TRUE(proto_from_json_file((root_.path() / "field.json").string(), field, true, false));
  EXPECT_EQ(field.name(), "from file");
  EXPECT_FALSE(proto_from_json_file((root_.path() / "field.json").string(), field, false, false));
}

TEST_F(JsonConversionTest, PrintingOptions) {
  const Field zero;
  EXPECT_EQ(to_string(zero, false, false), "{}");
  // Compared as a parsed value, so neither member order nor spacing matters.
  const auto all = nlohmann::json::parse(to_string(zero, true, false));
  EXPECT_EQ(all.at("kind"), "TYPE_UNKNOWN");  // enumerations print as names
  EXPECT_EQ(all.at("oneofIndex"), 0);         // lower-camel-case JSON names
  EXPECT_EQ(all.at("packed"), false);
  EXPECT_EQ(all.at("typeUrl"), "");

  Field field;
  field.set_name("n");
  field.set_number(3);
  const std::string compact = to_string(field, false, false);
  // The number comes first although the name was set first: the printer follows the message's
  // field order, not the order of the setters.
  EXPECT_EQ(compact, R"({"number":3,"name":"n"})");
  const std::string spaced = to_string(field, false, true);
  EXPECT_NE(spaced.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(spaced), nlohmann::json::parse(compact));
  EXPECT_EQ(to_json(field, false), nlohmann::json({{"number", 3}, {"name", "n"}}));

  google::protobuf::Struct value;
  (*value.mutable_fields())["k"].set_string_value("v");
  // Struct prints as the object it represents, without a "fields" member around it.
  EXPECT_EQ(to_json(value, true), nlohmann::json({{"k", "v"}}));
}

TEST_F(JsonConversionTest, UnprintableMessageGivesEmptyTextAndToJsonThrows) {
  google::protobuf::Timestamp beyond_year_9999;
  // One second past 9999-12-31T23:59:59Z, the last second that the JSON form of a Timestamp can
  // express.
  beyond_year_9999.set_seconds(253402300800);
  EXPECT_EQ(to_string(beyond_year_9999, false, false), "");
  const auto records = log_.records();
  // to_json is called last because it prints the message again, and that would add a second
  // warning to this count.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  // rfind with position 0 tests for a prefix; the code and the message after it are left to
  // protobuf.
  EXPECT_EQ(records[0].text.rfind("Couldn't parse proto to json string: Error code: ", 0), 0u);
  EXPECT_EQ(records[0].function, "norv::util::protobuf::to_string");
  EXPECT_THROW(to_json(beyond_year_9999, false), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace norv::util::protobuf
