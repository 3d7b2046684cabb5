// The status-report round trip against its anchor, in the same run:
//   - a SET on "/updates/plugin_installer_status" posted through the router, forwarded by the
//     updater proxy over the pipe to the in-process updater stand-in, and its reply back to the
//     future result;
//   - the anchor: a raw Unix-socket client that writes the same framed envelope to the same
//     stand-in and reads its reply (and the status re-broadcast that the stand-in sends after
//     it, which the proxy receives too).
// Counters: p50 and p99 in microseconds for both, and their ratios (goal: within 5x at p50).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "foundation/concurrent/background_queue.h"
#include "norv/protocol/integrations.pb.h"
#include "router/endpoint_updater_proxy.h"
#include "router/router.h"
#include "standins/named_pipe.h"
#include "standins/system_root.h"
#include "standins/updater_standin.h"

namespace {

using Clock = std::chrono::steady_clock;
using norv::protocol::Message;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPipe = "norrvale_velan_updater";
constexpr const char* kStatusPath = "/updates/plugin_installer_status";

double Microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

// The routes the proxy harvests: the status report and its re-broadcast.
class StatusEndpoint : public norv::router::endpoint_base {
 public:
  StatusEndpoint() : endpoint_base("updates") {}
  void register_routes() override {
    register_set(kStatusPath, [](const std::shared_ptr<norv::router::request>& r) { return r->complete(); },
                 std::make_shared<norv::protocol::integrations::PluginInstallerStatus>());
    register_broadcast("/updates/plugin_installer_status_changed");
  }
};

// A private root and pipe folder, the background queue, the router with the proxy, and the
// stand-in serving the pipe.
class Setup {
 public:
  Setup() {
    char folder_template[] = "/tmp/nr-updbench-XXXXXX";
    folder_ = ::mkdtemp(folder_template);
    standins::root::set_for_testing(folder_);
    ::setenv("NORV_PIPE_DIR", (folder_ / "pipes").c_str(), 1);
    // Log records are formatted as in the program, but go nowhere.
    previous_logger_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench"));
    standins::updater::options settings;
    settings.pipe_name = kPipe;
    settings.journal = false;
    standin_ = std::make_unique<standins::updater::service>(settings);
    norv::concurrent::dpStartup();
    norv::router::router::create("plugin_installer");
    auto proxy = norv::router::router::instance()->make_endpoint_updater_proxy(kPipe);
    proxy->attach(std::make_shared<StatusEndpoint>());
    norv::router::register_endpoint(std::move(proxy));
    norv::router::router::instance()->perform_startup();
  }
  ~Setup() {
    norv::router::router::instance()->perform_shutdown();
    norv::router::router::destroy();
    norv::concurrent::dpShutdown(true);
    standin_.reset();
    spdlog::set_default_logger(previous_logger_);
    ::unsetenv("NORV_PIPE_DIR");
    standins::root::clear_override();
    std::filesystem::remove_all(folder_);
  }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<spdlog::logger> previous_logger_;
  std::unique_ptr<standins::updater::service> standin_;
};

Bytes Frame(const std::string& body) {
  std::string payload;
  const auto put = [&payload](const std::string& bytes) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<char>(size >> shift));
    payload.append(bytes);
  };
  put("protobuf");
  put(body);
  Bytes frame(4 + payload.size());
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(payload.size() >> (8 * i));
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  return frame;
}

// Reads one whole frame from the raw socket.
void ReadFrame(asio::local::stream_protocol::socket& socket, Bytes& buffer) {
  std::uint8_t header[4];
  asio::read(socket, asio::buffer(header));
  const std::uint32_t size = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                             std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  buffer.resize(size);
  asio::read(socket, asio::buffer(buffer));
}

void BM_StatusReportRoundTrip(benchmark::State& state) {
  Setup setup;
  norv::protocol::integrations::PluginInstallerStatus status;
  status.set_integration_guid("{5a1d2c3e-0000-4000-8000-000000000001}");
  status.set_installer_status(norv::protocol::integrations::PluginInstallerStatus::PLUGIN_INSTALL_COMPLETED);
  status.set_operation(norv::protocol::integrations::PluginInstallerStatus::INSTALL);

  // Wait until the proxy is ready: a first report goes through.
  if (!norv::router::post_message(kStatusPath, &status)->wait_for(20000)) {
    state.SkipWithError("the proxy did not reach the stand-in");
    return;
  }

  asio::io_context io;
  asio::local::stream_protocol::socket raw(io);
  raw.connect(asio::local::stream_protocol::endpoint(standins::pipe::socket_path(kPipe).string()));
  Bytes buffer;
  ReadFrame(raw, buffer);  // the ready message
  Message envelope;
  envelope.set_verb(Message::SET);
  envelope.set_path(kStatusPath);
  envelope.set_origin("plugin_installer");
  envelope.mutable_payload()->PackFrom(status);
  envelope.set_msg_id("1");
  const Bytes frame = Frame(envelope.SerializeAsString());

  std::vector<double> proxy_times, raw_times;
  for (auto _ : state) {
    auto start = Clock::now();
    auto future = norv::router::post_message(kStatusPath, &status);
    const bool answered = future->wait_for(20000) && future->get()->is_success();
    auto middle = Clock::now();
    asio::write(raw, asio::buffer(frame));
    ReadFrame(raw, buffer);  // the reply
    ReadFrame(raw, buffer);  // the re-broadcast
    auto end = Clock::now();
    if (!answered) {
      state.SkipWithError("a report was not answered");
      break;
    }
    proxy_times.push_back(Microseconds(middle - start));
    raw_times.push_back(Microseconds(end - middle));
  }
  const double proxy_p50 = Percentile(proxy_times, 0.5), proxy_p99 = Percentile(proxy_times, 0.99);
  const double raw_p50 = Percentile(raw_times, 0.5), raw_p99 = Percentile(raw_times, 0.99);
  state.counters["proxy_p50_us"] = proxy_p50;
  state.counters["proxy_p99_us"] = proxy_p99;
  state.counters["raw_p50_us"] = raw_p50;
  state.counters["raw_p99_us"] = raw_p99;
  state.counters["ratio_p50"] = raw_p50 > 0 ? proxy_p50 / raw_p50 : 0;
  state.counters["ratio_p99"] = raw_p99 > 0 ? proxy_p99 / raw_p99 : 0;
}
BENCHMARK(BM_StatusReportRoundTrip)->UseRealTime()->Iterations(2000);

}  // namespace
