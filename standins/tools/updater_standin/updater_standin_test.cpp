// The updater stand-in's own codec against the product's generated protobuf code, its frame
// reader's limits, and its control script.

#include <gtest/gtest.h>

#include "norv/common_protocol/message.pb.h"
#include "standins/updater_envelope.h"
#include "standins/updater_script.h"
#include "standins/updater_wire.h"

namespace standins::updater {
namespace {

using norv::protocol::Message;

// A round trip through both codecs: generated bytes are decoded here, encoded again, parsed by the
// generated code and serialized once more, which must give the bytes it began with.
TEST(UpdaterEnvelope, ReadsAndWritesWhatTheGeneratedCodeDoes) {
  Message full;
  full.set_msg_id("18446744073709551615");
  full.set_verb(Message::SET);
  full.set_path("/updates/plugin_installer_status");
  full.set_origin("plugin_installer");
  full.mutable_result()->set_code(norv::protocol::Result::UNREACHABLE);  // negative: sign-extended
  full.mutable_result()->set_what("why");
  full.mutable_payload()->set_type_url("type.googleapis.com/x.Y");
  // The explicit length of 3 keeps the leading NUL, which would otherwise end the string before
  // its first byte.
  full.mutable_payload()->set_value(std::string("\0\x01\xff", 3));
  Message empty_result;
  empty_result.set_verb(Message::OPTIONS);
  empty_result.set_path("/");
  empty_result.mutable_result();  // present but empty
  // Message() serializes to no bytes at all, which must decode to an empty envelope and not count
  // as a failure.
  for (const Message& original : {full, empty_result, Message()}) {
    const auto decoded = decode(original.SerializeAsString());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->msg_id, original.msg_id());
    EXPECT_EQ(decoded->verb, original.verb());
    EXPECT_EQ(decoded->path, original.path());
    EXPECT_EQ(decoded->result.has_value(), original.has_result());
    EXPECT_EQ(decoded->payload.has_value(), original.has_payload());
    Message back;
    ASSERT_TRUE(back.ParseFromString(encode(*decoded)));
    EXPECT_EQ(back.SerializeAsString(), original.SerializeAsString());
  }
}

TEST(UpdaterEnvelope, RefusesMalformedBytesAndSkipsUnknownFields) {
  // In turn: a string of 5 with two bytes left, a varint whose last byte still asks for more,
  // field 2 as length-delimited, and field number 0.
  for (const std::string& bad : {std::string("\x0a\x05" "ab", 4), std::string("\xff\xff\xff", 3),
                                std::string("\x12\x01x", 3) /* verb as bytes */, std::string("\x00", 1)}) {
    EXPECT_FALSE(decode(bad)) << to_hex(bad);
  }
  // 3A is field 7 with two bytes, 45 is field 8 as a fixed32 with four; both are stepped over, and
  // 1A then gives field 3, the path.
  const auto skipped = decode(std::string("\x3a\x02zz\x45\x01\x02\x03\x04\x1a\x01/", 12));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->path, "/");
}

TEST(UpdaterWire, FramesRoundTripAndAnOversizeLengthStopsTheReader) {
  frame_reader reader;
  const auto one = frame(tagged("protobuf", "body"));
  auto two = one;
  two.insert(two.end(), one.begin(), one.end());
  // Fed one byte at a time, 48 bytes for two frames of 24, so lengths and payloads both arrive in
  // pieces.
  for (const auto byte : two) ASSERT_TRUE(reader.feed(&byte, 1));
  for (int i = 0; i < 2; ++i) {
    const auto payload = reader.next();
    ASSERT_TRUE(payload);
    const auto message = untag(*payload);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, "protobuf");
    EXPECT_EQ(message->body, "body");
  }
  // next() hands each frame out once, so after two the queue is empty.
  EXPECT_FALSE(reader.next());
  // Read lowest byte first this is 0x7FFFFFFF, over the limit, so the four length bytes alone are
  // enough to refuse it.
  const bytes huge{0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_FALSE(reader.feed(huge.data(), huge.size()));
  EXPECT_FALSE(reader.feed(one.data(), one.size())) << "the stream is out of step for good";
  EXPECT_FALSE(untag(bytes{0, 0, 0, 0, 0, 0, 0, 1, 'x'})) << "zero type length";
}

TEST(UpdaterScript, ReadsEveryMemberAndRefusesUnknownShapes) {
  const auto parsed = parse_script(nlohmann::json::parse(R"({
    "pipe": "p", "origin": "o", "ready": {"after_subscribes": 2},
    "replies": {"/a": {"kind": "malformed_id", "id": "12abc", "delay_ms": 5}, "/b": {"kind": "error", "code": -9}},
    "backlog": 1, "close_after_messages": 3, "accept_then_close": true, "exit_after_ms": 100, "ready_file": "/r"})"));
  EXPECT_EQ(parsed.service.pipe_name, "p");
  EXPECT_EQ(parsed.service.ready, options::ready_mode::after_subscribes);
  EXPECT_EQ(parsed.service.ready_after_subscribes, 2);
  EXPECT_EQ(parsed.service.replies.at("/a").how, reply_script::kind::malformed_id);
  EXPECT_EQ(parsed.service.replies.at("/a").id_text, "12abc");
  EXPECT_EQ(parsed.service.replies.at("/a").delay, std::chrono::milliseconds(5));
  EXPECT_EQ(parsed.service.replies.at("/b").code, -9);
  EXPECT_EQ(parsed.service.backlog, 1);
  EXPECT_TRUE(parsed.service.accept_then_close);
  EXPECT_EQ(parsed.exit_after, std::chrono::milliseconds(100));
  EXPECT_EQ(parsed.ready_file, "/r");
  // An unknown mode, an unknown kind, a string where a number belongs, and an array. The third
  // starts as a JSON type error, which parse_script turns into the same exception as the others.
  for (const char* bad : {R"({"ready": "sometime"})", R"({"replies": {"/a": {"kind": "shout"}}})",
                          R"({"backlog": "many"})", R"([])"}) {
    EXPECT_THROW(parse_script(nlohmann::json::parse(bad)), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace standins::updater
