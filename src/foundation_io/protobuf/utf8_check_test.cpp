// Invalid UTF-8 is found in every place a message can hold text, and bytes are not text.

#include "foundation_io/protobuf/utf8_check.h"

#include <gtest/gtest.h>

#include "norv/common_protocol/installer.pb.h"
#include "norv/common_protocol/updates.pb.h"

namespace norv::util::protobuf {
namespace {

namespace installer = norv::protocol::installer;
// 0xC3 opens a two-byte sequence and needs a second byte from 0x80 to 0xBF; 0x28 is "(", so the
// pair is broken.
const std::string kBad = "\xc3\x28";

TEST(Utf8Check, FindsInvalidTextAtAnyDepth) {
  installer::Installation valid;
  valid.mutable_product()->set_name("Ä ✓");
  valid.add_files()->set_path("/p");
  (*valid.mutable_extensions())["k"];
  EXPECT_TRUE(holds_only_valid_utf8(valid));
  // A message with nothing set lists no fields, so the walk ends at once with true.
  EXPECT_TRUE(holds_only_valid_utf8(installer::Installation()));

  installer::Installation singular, repeated, nested, map_key;
  singular.mutable_product()->set_name(kBad);
  // The good element comes first, so the check has to go past index 0 to find the bad one.
  repeated.add_renamed_items("ok");
  repeated.add_renamed_items(kBad);
  nested.add_services()->mutable_command()->add_arguments(kBad);
  (*map_key.mutable_extensions())[kBad];
  for (const auto* message : {&singular, &repeated, &nested, &map_key})
    EXPECT_FALSE(holds_only_valid_utf8(*message)) << message->ShortDebugString();

  norv::protocol::updates::ContentRequest bytes;
  // The same two bytes that fail above pass in a bytes field.
  bytes.set_content(kBad);
  EXPECT_TRUE(holds_only_valid_utf8(bytes));
}

}  // namespace
}  // namespace norv::util::protobuf
