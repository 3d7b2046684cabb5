// The reflection fast path of to_json gives exactly the value of printing and parsing, and
// leaves to the printer what it does not cover.

#include "foundation_io/protobuf/reflected_json.h"

#include <google/protobuf/type.pb.h>

#include <gtest/gtest.h>

#include "foundation_io/protobuf/json_conversion.h"
#include "norv/common_protocol/installer.pb.h"
#include "norv/common_protocol/updates.pb.h"
#include "norv/protocol/applications.pb.h"

namespace norv::util::protobuf {
namespace {

namespace updates = norv::protocol::updates;

// The reference value for the comparisons. It goes through to_string and not to_json, because
// to_json would itself take the fast path and the test would compare that path with itself.
nlohmann::json printed(const google::protobuf::Message& message, bool always_print) {
  return nlohmann::json::parse(to_string(message, always_print, false));
}

// A nested message that gathers edge cases: escapes, a very large integer, empty list elements, an
// unnamed enumeration number and a sub-message that is set but empty.
updates::Depository sample_depository() {
  updates::Depository depository;
  depository.set_version("2.3.4");
  depository.set_build_id("1001");
  // The printer escapes the quotes, the backslash and the newline and the parser undoes it; the
  // fast path copies the string directly and must end with the same characters.
  depository.set_lockdown_name("Ünïcödé ✓ \"quoted\" \\ \n");
  auto& plain = *depository.add_depots();
  plain.set_name("plain");
  // The largest unsigned 64-bit value, which a double cannot hold exactly.
  plain.set_size(18446744073709551615ULL);
  plain.add_files("a");
  // An empty string inside a list is an element and must not be dropped as an unset field would
  // be.
  plain.add_files("");
  auto& signed_depot = *depository.add_depots();
  signed_depot.set_name("signed");
  signed_depot.set_state(updates::Depot::SIGNATURE_PRESENT);
  signed_depot.set_required(true);
  signed_depot.mutable_signatures()->set_version(2);
  signed_depot.mutable_signatures()->add_signatures()->set_signature("s");
  // Adds an element with nothing set, which must still appear in the list as {}.
  signed_depot.mutable_signatures()->add_signatures();
  auto& odd = *depository.add_depots();
  odd.set_state(static_cast<updates::Depot_State>(42));  // a number the enumeration does not name
  odd.mutable_signatures();                              // set, although empty
  return depository;
}

TEST(ReflectedJson, GivesThePrintersValue) {
  updates::AccessGroup group;
  group.set_access_group("g");
  group.set_last_modified(7);
  auto& key = *group.add_keys();
  key.set_name("k");
  // The top of the unsigned 32-bit range; read as a signed number it would turn into -1.
  key.set_version(4294967295u);
  key.set_last_modified(1);
  updates::Channel channel;
  channel.set_pipeline_host("https://h");
  channel.add_access_groups("x");
  updates::Status status;  // its float progress is unset, so it does not print
  status.set_error_code(-5);
  norv::protocol::applications::AdditionalApplicationData optional_and_oneof;
  optional_and_oneof.set_application_id("");  // proto3 optional: present although empty
  norv::protocol::applications::AdditionalApplicationData oneof_set;
  // Mutable access alone selects this oneof member, so it is present although nothing in it is
  // set.
  oneof_set.mutable_wechat_data();
  updates::Depot_Reinstall with_map;
  (*with_map.mutable_custom_tags())["k"] = "v";
  (*with_map.mutable_custom_tags())["Ä"] = "";
  norv::protocol::installer::Installation message_map;
  (*message_map.mutable_extensions())["e"];
  message_map.add_files()->set_path("/p");

  // The null slot is reserved for the depository and filled below, before the loop dereferences
  // the pointers.
  const google::protobuf::Message* messages[] = {
      &group, &channel, &status, &optional_and_oneof, &oneof_set, &with_map, &message_map, nullptr,
  };
  const auto depository = sample_depository();
  messages[7] = &depository;
  for (const auto* message : messages) {
    for (const bool always_print : {true, false}) {
      SCOPED_TRACE(message->GetTypeName() + (always_print ? " always" : " set only"));
      const auto value = reflected_json(*message, always_print);
      // Requires that the fast path took the message. Without this, to_json could fall back to the
      // printer and the comparison after it would prove nothing.
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, printed(*message, always_print));
      EXPECT_EQ(to_json(*message, always_print), printed(*message, always_print));
    }
    // New() gives an empty message of the same type, owned by the caller. Printing it with
    // defaults checks the zero values of fields that the samples above fill in.
    const auto empty = std::unique_ptr<google::protobuf::Message>(message->New());
    EXPECT_EQ(reflected_json(*empty, true), printed(*empty, true)) << message->GetTypeName();
  }
}

TEST(ReflectedJson, LeavesToThePrinterWhatItDoesNotCover) {
  updates::Status with_float;
  // The float sits in a sub-message, so this also shows that a refusal further down reaches the
  // top.
  with_float.mutable_progress()->set_percent(12.5f);
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The same bytes are
  // used below as a plain field value, because map keys and field values are checked in different
  // places.
  updates::Depot_Reinstall invalid_map_key;
  (*invalid_map_key.mutable_custom_tags())["\xc3\x28"] = "v";
  updates::ContentRequest with_bytes;
  // The length is given because the content begins with a zero byte, where a C string would end.
  with_bytes.set_content(std::string("\0\xff", 2));
  updates::Channel invalid_text;
  invalid_text.set_name("\xc3\x28");
  // Field belongs to the google.protobuf package itself, so it is refused at the top, before its
  // options are visited.
  google::protobuf::Field well_known_inside;
  well_known_inside.add_options()->mutable_value()->set_type_url("type.googleapis.com/x");

  const google::protobuf::Message* messages[] = {&with_float, &invalid_map_key, &with_bytes, &invalid_text,
                                                 &well_known_inside};
  for (const auto* message : messages) {
    SCOPED_TRACE(message->GetTypeName());
    EXPECT_FALSE(reflected_json(*message, true).has_value());
    // to_json still gives what the printer gives (or throws as it does).
    const std::string text = to_string(*message, true, false);
    // Empty text means that the printer failed; to_json then has nothing to parse and must throw.
    if (text.empty())
      EXPECT_ANY_THROW(to_json(*message, true));
    else
      EXPECT_EQ(to_json(*message, true), nlohmann::json::parse(text));
  }
}

}  // namespace
}  // namespace norv::util::protobuf
