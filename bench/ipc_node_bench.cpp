// The IPC layer against its anchors, in the same run:
//   - the codec: encoding and parsing one tagged message of 200 B and 1 MiB, against memcpy of
//     the same bytes (counter `ratio` = codec time / memcpy time);
//   - a node round trip: Node::Send, the echo peer sends the frame back, OnData reaches the
//     observer, for 200 B and 64 KiB payloads, against a raw asio Unix-socket ping-pong with the
//     same framing to the same echo peer (counters p50/p99 in microseconds for both, and their
//     ratios).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc/client_node.h"
#include "ipc/ipc/lambda_observer.h"
#include "ipc/ipc/message.h"
#include "ipc/ipc/message_parser.h"
#include "standins/named_pipe.h"
#include "testing/pipe_peer/echo_peer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

double Nanoseconds(Clock::duration duration) { return std::chrono::duration<double, std::nano>(duration).count(); }

// Encoding one message, and memcpy of as many bytes into a buffer of that size.
void BM_CodecEncode(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'b');
  const std::size_t total = 8 + norv::ipc::kProtobufType.size() + body.size();
  Bytes target(total);
  double codec = 0, anchor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto encoded = norv::ipc::EncodeMessage(norv::ipc::kProtobufType, body);
    benchmark::DoNotOptimize(encoded.data());
    auto middle = Clock::now();
    // The anchor allocates its target too, as the encoder does.
    Bytes copy(total);
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::DoNotOptimize(copy.data());
    auto end = Clock::now();
    codec += Nanoseconds(middle - start);
    anchor += Nanoseconds(end - middle);
  }
  state.counters["ratio"] = codec / anchor;
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CodecEncode)->Arg(200)->Arg(1 << 20);

// Feeding one encoded message to a parser and taking it out, against memcpy of its bytes.
void BM_CodecParse(benchmark::State& state) {
  const Bytes encoded = norv::ipc::EncodeMessage(norv::ipc::kProtobufType,
                                                 std::string(static_cast<std::size_t>(state.range(0)), 'b'));
  norv::ipc::MessageParser parser;
  double codec = 0, anchor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    parser.Feed(encoded);
    auto message = parser.TakeFront();
    benchmark::DoNotOptimize(message.get());
    auto middle = Clock::now();
    Bytes copy(encoded.size());
    std::memcpy(copy.data(), encoded.data(), encoded.size());
    benchmark::DoNotOptimize(copy.data());
    auto end = Clock::now();
    codec += Nanoseconds(middle - start);
    anchor += Nanoseconds(end - middle);
  }
  state.counters["ratio"] = codec / anchor;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(BM_CodecParse)->Arg(200)->Arg(1 << 20);

// A private pipe folder with an echo peer serving "bench".
class EchoSetup {
 public:
  EchoSetup() {
    char folder_template[] = "/tmp/nr-bench-XXXXXX";
    folder_ = ::mkdtemp(folder_template);
    ::setenv("NORV_PIPE_DIR", folder_.c_str(), 1);
    peer_ = std::make_unique<testing_support::EchoPeer>(testing_support::EchoPeer::Options{"bench"});
  }
  ~EchoSetup() {
    peer_.reset();
    std::filesystem::remove_all(folder_);
    ::unsetenv("NORV_PIPE_DIR");
  }
  std::filesystem::path SocketPath() const { return standins::pipe::socket_path("bench"); }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<testing_support::EchoPeer> peer_;
};

// Counts OnData and keeps the connection id of OnOpen.
class CountingObserver : public norv::ipc::ObserverWrapper {
 public:
  void OnOpen(std::string_view id) override {
    connection_id = std::string(id);
    opened.store(true);
  }
  void OnData(std::string_view, const Bytes&) override { received.fetch_add(1); }
  void OnSent(std::string_view) override {}
  void OnClose(std::string_view) override {}
  void OnLog(std::string_view, norv::local_connection::Log::Level, const std::string&) override {}

  std::string connection_id;
  std::atomic<bool> opened{false};
  std::atomic<int> received{0};
};

template <typename Condition>
void SpinUntil(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

// Write one frame on a raw socket and read its echo.
void RawPingPong(asio::local::stream_protocol::socket& socket, const Bytes& frame, Bytes& reply) {
  asio::write(socket, asio::buffer(frame));
  asio::read(socket, asio::buffer(reply));
}

void BM_NodeRoundTrip(benchmark::State& state) {
  EchoSetup setup;
  const auto node = norv::ipc::ClientNode::Create();
  CountingObserver observer;
  observer.Subscribe("bench", *node);
  norv::local_connection::ClientOptions options;
  options.pipeName = "bench";
  options.maxBufferSize = norv::ipc::kMaxMessageSize;
  options.serverVerification = norv::local_connection::ServerVerification::None;
  node->Start(options);
  SpinUntil([&] { return observer.opened.load(); });

  asio::io_context io;
  asio::local::stream_protocol::socket raw(io);
  raw.connect(asio::local::stream_protocol::endpoint(setup.SocketPath().string()));

  const Bytes payload(static_cast<std::size_t>(state.range(0)), 'p');
  Bytes frame(4 + payload.size());
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(payload.size() >> (8 * i));
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  Bytes reply(frame.size());

  std::vector<double> node_times, raw_times;
  for (auto _ : state) {
    const int before = observer.received.load();
    auto start = Clock::now();
    node->Send(observer.connection_id, payload);
    SpinUntil([&] { return observer.received.load() > before; });
    auto middle = Clock::now();
    RawPingPong(raw, frame, reply);
    auto end = Clock::now();
    node_times.push_back(Nanoseconds(middle - start) / 1000);
    raw_times.push_back(Nanoseconds(end - middle) / 1000);
  }
  node->Stop();
  const double node_p50 = Percentile(node_times, 0.5), node_p99 = Percentile(node_times, 0.99);
  const double raw_p50 = Percentile(raw_times, 0.5), raw_p99 = Percentile(raw_times, 0.99);
  state.counters["node_p50_us"] = node_p50;
  state.counters["node_p99_us"] = node_p99;
  state.counters["raw_p50_us"] = raw_p50;
  state.counters["raw_p99_us"] = raw_p99;
  state.counters["ratio_p50"] = raw_p50 > 0 ? node_p50 / raw_p50 : 0;
  state.counters["ratio_p99"] = raw_p99 > 0 ? node_p99 / raw_p99 : 0;
}
BENCHMARK(BM_NodeRoundTrip)->Arg(200)->Arg(64 * 1024)->UseRealTime();

}  // namespace
