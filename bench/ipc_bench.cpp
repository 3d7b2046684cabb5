// The local IPC's hot paths: encoding tagged messages, the parser cutting a delivery into
// messages, and a round trip of small frames between two pipe connections in one process (one
// I/O thread, as the local client runs them).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <asio/executor_work_guard.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc/message.h"
#include "ipc/ipc/message_parser.h"
#include "ipc/local_connection/connection_impl.h"
#include "standins/named_pipe.h"
#include "win/files.h"
#include "win/named_pipes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using norv::local_connection::ErrorCode;
using norv::local_connection::impl::ConnectionImpl;

void BM_EncodeMessage(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'b');
  for (auto _ : state) benchmark::DoNotOptimize(norv::ipc::EncodeMessage(norv::ipc::kProtobufType, body));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeMessage)->Arg(64)->Arg(1024)->Arg(64 * 1024);

// One delivery of 64 messages of the given body size, fed and drained.
void BM_ParseDelivery(benchmark::State& state) {
  const auto one =
      norv::ipc::Message(norv::ipc::kProtobufType, std::string(static_cast<std::size_t>(state.range(0)), 'b'))
          .Serialize();
  Bytes delivery;
  for (int i = 0; i < 64; ++i) delivery.insert(delivery.end(), one.begin(), one.end());
  norv::ipc::MessageParser parser;
  for (auto _ : state) {
    parser.Feed(delivery);
    while (auto message = parser.TakeFront()) benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(delivery.size()));
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_ParseDelivery)->Arg(64)->Arg(1024);

// Two connected pipe connections with their I/O thread, in a private pipe folder.
class PipePair {
 public:
  PipePair() {
    char folder_template[] = "/tmp/nr-bench-XXXXXX";
    folder_ = ::mkdtemp(folder_template);
    ::setenv("NORV_PIPE_DIR", folder_.c_str(), 1);
    standins::pipe::listener server("bench");
    const win::HANDLE client =
        win::CreateFileA("\\\\.\\pipe\\bench", win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                         win::OPEN_EXISTING, win::FILE_FLAG_OVERLAPPED, nullptr);
    const win::HANDLE accepted = server.accept();
    client_ = std::make_shared<ConnectionImpl>(io_, norv::ipc::kMaxMessageSize, nullptr);
    client_->Assign(client);
    server_ = std::make_shared<ConnectionImpl>(io_, norv::ipc::kMaxMessageSize, nullptr);
    server_->Assign(accepted);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PipePair() {
    client_.reset();
    server_.reset();
    work_.reset();
    thread_.join();
    std::filesystem::remove_all(folder_);
    ::unsetenv("NORV_PIPE_DIR");
  }

  ConnectionImpl& client() { return *client_; }
  ConnectionImpl& server() { return *server_; }

 private:
  std::filesystem::path folder_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<ConnectionImpl> client_;
  std::shared_ptr<ConnectionImpl> server_;
  std::thread thread_;
};

// The client writes one frame, the server echoes it, the client reads the echo.
void BM_PipeRoundTrip(benchmark::State& state) {
  PipePair pair;
  const Bytes payload =
      norv::ipc::Message(norv::ipc::kProtobufType, std::string(static_cast<std::size_t>(state.range(0)), 'b'))
          .Serialize();
  for (auto _ : state) {
    auto done = std::make_shared<std::promise<void>>();
    pair.server().AsyncRead(
        [&](ErrorCode, const Bytes& bytes) { pair.server().Write(bytes, [](ErrorCode) {}); });
    pair.client().AsyncRead([done](ErrorCode, const Bytes&) { done->set_value(); });
    pair.client().Write(payload, [](ErrorCode) {});
    done->get_future().wait();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipeRoundTrip)->Arg(32)->Arg(1024)->UseRealTime();

}  // namespace
