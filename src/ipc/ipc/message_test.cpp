/*
 * Checks the message layout byte by byte, then the parser that undoes it. Most parser tests encode
 * messages, cut or join the bytes into deliveries, and compare what Feed returned, what was queued
 * and what stayed buffered. The error cases use small limits, so that a few bytes reach each
 * boundary.
 */
#include "ipc/ipc/message.h"

#include <gtest/gtest.h>

#include "ipc/ipc/message_parser.h"
#include "norv/common_protocol/message.pb.h"

namespace norv::ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the first argument by value, so the caller's bytes stay unchanged and can be reused in
// later deliveries.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The range is half open: `to` is the first byte left out, so slices (0, cut) and (cut, size)
// share no byte and lose none.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(IpcMessage, EncodesBigEndianLengthsThenTheBytes) {
  const Bytes encoded = Message("protobuf", "abc").Serialize();
  const Bytes expected = {0, 0, 0, 8, 'p', 'r', 'o', 't', 'o', 'b', 'u', 'f', 0, 0, 0, 3, 'a', 'b', 'c'};
  EXPECT_EQ(encoded, expected);
  // 0x0104 is 260, a length that fills two bytes, so a swapped byte order would show; the lengths
  // 8 and 3 above test just the lowest byte.
  const Bytes long_string = EncodeString(std::string(0x0104, 'x'));
  EXPECT_EQ(Slice(long_string, 0, 4), (Bytes{0, 0, 1, 4}));
  EXPECT_TRUE(EncodeMessage("", "body").empty());
  EXPECT_TRUE(EncodeMessage("type", "").empty());
}

TEST(IpcMessage, DecodeStringNeedsTheWholeString) {
  const Bytes encoded = EncodeString("hello");
  EXPECT_EQ(DecodeString(encoded.data(), static_cast<std::uint32_t>(encoded.size())), "hello");
  // One byte short gives an empty string, not the four characters that are present.
  EXPECT_EQ(DecodeString(encoded.data(), static_cast<std::uint32_t>(encoded.size() - 1)), "");
  EXPECT_EQ(DecodeString(encoded.data(), 3), "");
  EXPECT_THROW(DecodeString(nullptr, 10), std::invalid_argument);
}

// A parser fed the given deliveries, with the messages it produced.
struct Parsed {
  // One entry per delivery, in order: whether that Feed call completed at least one message.
  std::vector<bool> feed_results;
  std::vector<Message> messages;
  std::size_t buffered = 0;
};

// Feeds everything before taking anything, so the messages of all deliveries meet in the queue and
// their order across deliveries is tested too.
Parsed FeedAll(const std::vector<Bytes>& deliveries) {
  MessageParser parser;
  Parsed parsed;
  for (const Bytes& delivery : deliveries) parsed.feed_results.push_back(parser.Feed(delivery));
  while (auto message = parser.TakeFront()) parsed.messages.push_back(*message);
  parsed.buffered = parser.BufferedSize();
  return parsed;
}

TEST(IpcMessageParser, BodyOfZeroBytesSurvives) {
  // The explicit length is needed: built from the literal alone, the string would end at its first
  // zero byte and be empty.
  const std::string body("\0\0\0", 3);
  const Parsed parsed = FeedAll({Message("protobuf", body).Serialize()});
  ASSERT_EQ(parsed.messages.size(), 1u);
  EXPECT_EQ(parsed.messages[0].type, "protobuf");
  EXPECT_EQ(parsed.messages[0].GetBody(), body);
  EXPECT_EQ(parsed.feed_results, std::vector<bool>{true});
  EXPECT_EQ(parsed.buffered, 0u);
}

TEST(IpcMessageParser, MessageSplitAtEveryByteCompletesOnTheSecondDelivery) {
  const Bytes whole = Message("t", "body").Serialize();
  // The message has 4 + 1 + 4 + 4 = 13 bytes, so the cuts 1 to 12 fall inside and between both
  // length fields, the type and the body.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    const Parsed parsed = FeedAll({Slice(whole, 0, cut), Slice(whole, cut, whole.size())});
    EXPECT_EQ(parsed.feed_results, (std::vector<bool>{false, true})) << "cut at " << cut;
    ASSERT_EQ(parsed.messages.size(), 1u) << "cut at " << cut;
    EXPECT_EQ(parsed.messages[0].body, "body");
    EXPECT_EQ(parsed.buffered, 0u);
  }
}

TEST(IpcMessageParser, SeveralMessagesInOneDeliveryKeepTheirOrderAndTheTailWaits) {
  const Bytes first = Message("a", "1").Serialize();
  const Bytes second = Message("b", "22").Serialize();
  const Bytes third = Message("c", "333").Serialize();
  // The messages take 10, 11 and 12 bytes. The first delivery ends 3 bytes into the third one,
  // inside its type length, so two messages come out and 3 bytes wait.
  const Parsed parsed =
      FeedAll({Concat(Concat(first, second), Slice(third, 0, 3)), Slice(third, 3, third.size())});
  EXPECT_EQ(parsed.feed_results, (std::vector<bool>{true, true}));
  ASSERT_EQ(parsed.messages.size(), 3u);
  EXPECT_EQ(parsed.messages[0].type, "a");
  EXPECT_EQ(parsed.messages[1].body, "22");
  EXPECT_EQ(parsed.messages[2].body, "333");

  MessageParser parser;
  // Three zero bytes are an unfinished length field, not a length of zero, so they wait instead of
  // raising an error.
  EXPECT_TRUE(parser.Feed(Concat(first, {0, 0, 0})));
  EXPECT_EQ(parser.BufferedSize(), 3u);
  EXPECT_FALSE(parser.Feed({}));
  EXPECT_EQ(parser.BufferedSize(), 3u);
}

TEST(IpcMessageParser, TypeWithoutTheBodyLengthYieldsNothing) {
  const Bytes whole = Message("type", "b").Serialize();
  MessageParser parser;
  EXPECT_FALSE(parser.Feed(Slice(whole, 0, 8)));  // 4 + T
  // Eleven of the 13 bytes are now present: the type is complete, but the body length still lacks
  // its last byte and must not be read.
  EXPECT_FALSE(parser.Feed(Slice(whole, 8, 11)));
  EXPECT_EQ(parser.QueuedCount(), 0u);
  EXPECT_TRUE(parser.Feed(Slice(whole, 11, whole.size())));
}

TEST(IpcMessageParser, ZeroAndOverlongLengthsAreProtocolErrors) {
  // With the limit of 200, a type of 0xC0 = 192 bytes needs at least 4 + 192 + 4 + 1 = 201 and
  // fails on its own length. A type of 150 passes that test with 159 and fails once the body
  // length brings the message to 258.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"zero type length", {0, 0, 0, 0, 0, 0, 0, 1, 'x'}},
      {"zero body length", {0, 0, 0, 1, 't', 0, 0, 0, 0}},
      {"type over the limit", {0, 0, 1, 0}},
      {"body over the limit", {0, 0, 0, 1, 't', 0x7F, 0xFF, 0xFF, 0xFF}},
      {"type leaving no room for a body", {0, 0, 0, 0xC0}},
      {"type and body together over the limit", Concat(EncodeString(std::string(150, 't')), {0, 0, 0, 100})},
  };
  for (const auto& c : cases) {
    MessageParser parser(/*max_message_size=*/200);
    const Bytes good = Message("t", "ok").Serialize();
    // The good message comes first in the same delivery, so it is queued before the exception
    // leaves Feed.
    EXPECT_THROW(parser.Feed(Concat(good, c.bytes)), ProtocolError) << c.name;
    EXPECT_EQ(parser.QueuedCount(), 1u) << c.name << ": the message before the fault stays queued";
    EXPECT_EQ(parser.BufferedSize(), 0u) << c.name;
    EXPECT_THROW(parser.Feed(good), ProtocolError) << c.name << ": the stream stays refused";
    parser.Reset();
    EXPECT_TRUE(parser.Feed(good)) << c.name << ": a reset parser reads a new stream";
  }
}

TEST(IpcMessageParser, MessageOfExactlyTheLimitIsAccepted) {
  const Bytes whole = Message("t", std::string(11, 'b')).Serialize();  // 8 + 1 + 11 = 20 bytes
  MessageParser parser(/*max_message_size=*/20);
  EXPECT_TRUE(parser.Feed(whole));
  MessageParser smaller(/*max_message_size=*/19);
  EXPECT_THROW(smaller.Feed(whole), ProtocolError);
}

TEST(IpcMessageParser, CarriesARouterEnvelopeAndHandsABadBodyBackUnread) {
  protocol::Message envelope;
  envelope.set_msg_id("17");
  envelope.set_verb(protocol::Message::GET);
  envelope.set_path("/updates/status");
  // Not a valid protobuf message: in each of these bytes the top bit announces a further byte, and
  // the input ends before the number does.
  const std::string bad_body = "\xFF\xFF\xFF";
  MessageParser parser;
  ASSERT_TRUE(parser.Feed(Concat(Message(kProtobufType, envelope.SerializeAsString()).Serialize(),
                                 Message(kProtobufType, bad_body).Serialize())));
  const auto good = parser.TakeFront();
  protocol::Message decoded;
  ASSERT_TRUE(decoded.ParseFromString(good->GetBody()));
  EXPECT_EQ(decoded.path(), "/updates/status");
  EXPECT_EQ(decoded.msg_id(), "17");
  const auto bad = parser.TakeFront();
  EXPECT_EQ(bad->type, "protobuf");
  EXPECT_EQ(bad->GetBody(), bad_body) << "the codec never judges a body";
  EXPECT_FALSE(decoded.ParseFromString(bad->GetBody()));
}

}  // namespace
}  // namespace norv::ipc
