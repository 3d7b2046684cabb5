// IPC message parser: any bytes as a stream from the peer, fed whole and cut at random points.
//
// Both feeds give the same messages and the same verdict (protocol error or not); the messages
// written back are exactly the bytes they were read from; what stays buffered is the stream's
// unread tail, never more than one message below the limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ipc/ipc/message_parser.h"

namespace {

// Small, so that the fuzzer reaches the limit checks with short inputs.
constexpr std::uint32_t kLimit = 4096;

struct Outcome {
  std::vector<norv::ipc::Message> messages;
  bool failed = false;
  std::size_t buffered = 0;
};

Outcome Parse(const std::vector<std::uint8_t>& stream, const std::vector<std::size_t>& cuts) {
  norv::ipc::MessageParser parser(kLimit);
  Outcome outcome;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= cuts.size() && !outcome.failed; ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
    try {
      parser.Feed({stream.begin() + static_cast<std::ptrdiff_t>(start), stream.begin() + static_cast<std::ptrdiff_t>(end)});
    } catch (const norv::ipc::ProtocolError&) {
      outcome.failed = true;
      // A failed stream refuses what follows.
      bool refused = false;
      try {
        parser.Feed({0, 0, 0, 1});
      } catch (const norv::ipc::ProtocolError&) {
        refused = true;
      }
      FUZZ_CHECK(refused);
      FUZZ_CHECK(parser.BufferedSize() == 0);
    }
    start = end;
  }
  outcome.buffered = parser.BufferedSize();
  while (auto message = parser.TakeFront()) outcome.messages.push_back(*message);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> stream(data, data + size);
  const Outcome whole = Parse(stream, {});

  // Cut points from a small generator seeded by the input, so each input has its own cuts.
  std::uint32_t state = 2166136261u;
  for (const auto byte : stream) state = (state ^ byte) * 16777619u;
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0;;) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    at += 1 + state % 13;
    if (at >= size) break;
    cuts.push_back(at);
  }
  const Outcome split = Parse(stream, cuts);

  FUZZ_CHECK(whole.failed == split.failed);
  FUZZ_CHECK(whole.messages.size() == split.messages.size());
  std::vector<std::uint8_t> written;
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    const auto& message = whole.messages[i];
    FUZZ_CHECK(message.type == split.messages[i].type && message.body == split.messages[i].body);
    FUZZ_CHECK(!message.type.empty() && !message.body.empty());
    const auto bytes = message.Serialize();
    FUZZ_CHECK(bytes.size() <= kLimit);
    written.insert(written.end(), bytes.begin(), bytes.end());
  }
  FUZZ_CHECK(written.size() <= size && std::equal(written.begin(), written.end(), stream.begin()));
  if (!whole.failed) {
    FUZZ_CHECK(whole.buffered == size - written.size() && whole.buffered < kLimit);
    FUZZ_CHECK(split.buffered == whole.buffered);
  }
  return 0;
}
