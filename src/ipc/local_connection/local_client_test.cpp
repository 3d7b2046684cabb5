/*
 * Drives the client against in-process pipe servers and injected open failures, and checks its
 * callbacks, log lines and stop behaviour. A Recorder collects what the I/O thread reports; tests
 * wait on its event counts before they read the collected data. Recorders must outlive the clients
 * that report to them, since the callbacks and the sink refer back to them.
 */
#include "ipc/local_connection/local_client.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "standins/faults.h"
#include "standins/named_pipe.h"
#include "testing/pipe_peer/echo_peer.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"
#include "win/files.h"
#include "win/last_error.h"
#include "win/named_pipes.h"

namespace norv::local_connection {
namespace {

using testing_support::EchoPeer;
using testing_support::EventCount;

// Must equal the client's log text exactly, because the recorder compares whole lines.
constexpr const char* kGiveUpLine = "LocalClientImpl::asyncConnection(): failed to connect. Giving up.";

// Everything a client reported: log lines, errors and connections, for any thread.
class Recorder {
 public:
  // Lines arrive from the thread that calls start as well as from the I/O thread, so they are
  // appended under the recorder's mutex.
  struct Sink : Log::SinkInterface {
    explicit Sink(Recorder& recorder) : recorder_(recorder) {}
    void Receive(Log::Level level, const std::string& text) override {
      std::lock_guard lock(recorder_.mutex_);
      recorder_.lines_.emplace_back(level, text);
    }
    Recorder& recorder_;
  };

  // The connection is stored before the count goes up, so a test that has waited for connected can
  // fetch it at once. The callback captures this recorder by pointer.
  ILocalClient::ConnectedCallback OnConnected() {
    return [this](std::shared_ptr<Connection> connection) {
      {
        std::lock_guard lock(mutex_);
        connections_.push_back(std::move(connection));
      }
      connected.Add();
    };
  }
  // Keeps the same order as OnConnected: once failed reaches n, Errors() holds at least n entries.
  ILocalClient::ErrorCallback OnError() {
    return [this](ClientConnectionError error) {
      {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
      }
      failed.Add();
    };
  }

  // Returns a copy, so the test can compare it while the I/O thread goes on appending.
  std::vector<ClientConnectionError> Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // Gives null rather than failing when fewer connections have arrived than the index asks for.
  std::shared_ptr<local_connection::Connection> ConnectionAt(std::size_t index = 0) {
    std::lock_guard lock(mutex_);
    return index < connections_.size() ? connections_[index] : nullptr;
  }
  int CountLines(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) { return line.second == text; }));
  }
  bool HasLine(Log::Level level, const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), std::make_pair(level, text)) != lines_.end();
  }

  EventCount connected;
  EventCount failed;

 private:
  std::mutex mutex_;
  std::vector<std::pair<Log::Level, std::string>> lines_;
  std::vector<std::shared_ptr<local_connection::Connection>> connections_;
  std::vector<ClientConnectionError> errors_;
};

class LocalClientTest : public testing_support::SystemRootTest {
 protected:
  // The defaults make a client that tries once and skips server verification; tests override just
  // what they examine.
  std::unique_ptr<LocalClient> MakeClient(std::int64_t polling_ms = 0,
                                          ServerVerification verification = ServerVerification::None) {
    ClientOptions options;
    options.pipeName = "client";
    options.pollingIntervalMs = polling_ms;
    options.serverVerification = verification;
    auto client = std::make_unique<LocalClient>(options);
    client->addSink(std::make_unique<Recorder::Sink>(recorder_));
    return client;
  }

  // Writes one frame through `connection` and waits for the echo.
  static std::string RoundTrip(Connection& connection, const std::string& text) {
    // Shared ownership lets a callback that comes after the timeout below still find its promise
    // alive.
    auto written = std::make_shared<std::promise<ErrorCode>>();
    connection.Write(std::vector<std::uint8_t>(text.begin(), text.end()),
                     [written](ErrorCode code) { written->set_value(code); });
    auto read = std::make_shared<std::promise<std::string>>();
    connection.AsyncRead([read](ErrorCode code, const std::vector<std::uint8_t>& bytes) {
      // A failed read comes back as text, so it shows up as a mismatch with the expected echo
      // instead of a hang.
      read->set_value(code == ErrorCode::Success ? std::string(bytes.begin(), bytes.end()) : "error");
    });
    auto echoed = read->get_future();
    if (echoed.wait_for(testing_support::kGenerousWait) != std::future_status::ready) return "timeout";
    return echoed.get();
  }

  // Being a fixture member, it outlives the clients that the test bodies create.
  Recorder recorder_;
};

TEST_F(LocalClientTest, NoPipeWithoutPollingFailsOnceAndGivesUp) {
  auto client = MakeClient(/*polling_ms=*/0);
  ASSERT_TRUE(client->start(recorder_.OnConnected(), recorder_.OnError()));
  ASSERT_TRUE(recorder_.failed.WaitFor(1));
  // The client logs this line after onError returns, so having seen the failure does not yet mean
  // that the line is there.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return recorder_.CountLines(kGiveUpLine) == 1; }));
  EXPECT_TRUE(recorder_.HasLine(Log::Level::Error, kGiveUpLine));
  // Giving up does not end the started state: the thread still runs, and stop still has it to
  // join.
  EXPECT_TRUE(client->stop());
  EXPECT_EQ(recorder_.Errors(), std::vector<ClientConnectionError>{ClientConnectionError::PipeNotFound});
  EXPECT_EQ(recorder_.connected.Count(), 0);
}

TEST_F(LocalClientTest, PollsUntilThePipeAppearsThenConnectsOnce) {
  auto client = MakeClient(/*polling_ms=*/500);
  ASSERT_TRUE(client->start(recorder_.OnConnected(), recorder_.OnError()));
  // The pipe appears after the third failed attempt (at about 1.0 s), so the fourth connects.
  ASSERT_TRUE(recorder_.failed.WaitFor(3));
  // The fourth attempt comes one interval later, at about 1.5 s, which leaves the peer some 500 ms
  // to start listening.
  EchoPeer peer({"client"});
  ASSERT_TRUE(recorder_.connected.WaitFor(1));
  EXPECT_EQ(recorder_.Errors(), std::vector<ClientConnectionError>(3, ClientConnectionError::PipeNotFound));
  // Each polling line is logged before its timer is armed, so all three are recorded by the time
  // the fourth attempt connects.
  EXPECT_EQ(recorder_.CountLines("Client failed to connect: polling again in 500 ms"), 3);
  EXPECT_EQ(RoundTrip(*recorder_.ConnectionAt(), "ping"), "ping");
  const RemoteInfo remote = recorder_.ConnectionAt()->GetRemoteInfo();
  EXPECT_EQ(remote.pid, static_cast<std::uint64_t>(::getpid())) << "the in-process peer is this process";
  EXPECT_NE(remote.description.find(" PID:" + std::to_string(::getpid())), std::string::npos);
  EXPECT_TRUE(client->stop());
  EXPECT_EQ(recorder_.connected.Count(), 1);
}

TEST_F(LocalClientTest, OpenFailuresMapToTheirReasons) {
  const struct {
    std::uint32_t error;
    ClientConnectionError expected;
  } cases[] = {
      {win::ERROR_FILE_NOT_FOUND, ClientConnectionError::PipeNotFound},
      {win::ERROR_ACCESS_DENIED, ClientConnectionError::AccessDenied},
      {win::ERROR_PIPE_BUSY, ClientConnectionError::PipeBusy},
      {win::ERROR_INVALID_FUNCTION, ClientConnectionError::ConnectFailed},
  };
  // A server is listening throughout, so the failures come from the armed fault and not from a
  // missing pipe.
  EchoPeer peer({"client"});
  for (const auto& c : cases) {
    // A fresh recorder for each case keeps its error list down to that case's single attempt.
    Recorder recorder;
    ClientOptions options;
    options.pipeName = "client";
    options.serverVerification = ServerVerification::None;
    LocalClient client(options);
    auto armed = standins::faults::arm(standins::faults::pipe_connect, {.error = c.error});
    ASSERT_TRUE(client.start(recorder.OnConnected(), recorder.OnError()));
    ASSERT_TRUE(recorder.failed.WaitFor(1)) << c.error;
    EXPECT_TRUE(client.stop());
    EXPECT_EQ(recorder.Errors(), std::vector<ClientConnectionError>{c.expected}) << c.error;
  }
}

TEST_F(LocalClientTest, FullBacklogIsPipeBusyAndAFreedInstanceConnectsInTheSameAttempt) {
  {
    // A server that never accepts, with its one waiting slot taken.
    standins::pipe::listener server("client", /*backlog=*/0);
    // Occupies the only slot, so the client's own open reports busy and its wait finds no free
    // instance.
    const win::HANDLE filler = win::CreateFileA("\\\\.\\pipe\\client", win::GENERIC_READ | win::GENERIC_WRITE, 0,
                                                nullptr, win::OPEN_EXISTING, win::FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(filler, win::INVALID_HANDLE_VALUE);
    auto client = MakeClient();
    ASSERT_TRUE(client->start(recorder_.OnConnected(), recorder_.OnError()));
    ASSERT_TRUE(recorder_.failed.WaitFor(1));
    EXPECT_TRUE(client->stop());
    EXPECT_EQ(recorder_.Errors(), std::vector<ClientConnectionError>{ClientConnectionError::PipeBusy});
    win::CloseHandle(filler);
  }
  // Busy once: the wait finds a free instance and the same attempt connects, without onError.
  EchoPeer peer({"client"});
  Recorder recorder;
  ClientOptions options;
  options.pipeName = "client";
  options.serverVerification = ServerVerification::None;
  LocalClient client(options);
  // The first open fails as busy, the wait succeeds and the second open connects, all inside one
  // TryConnect call.
  auto armed = standins::faults::arm(standins::faults::pipe_connect, {.times = 1});
  ASSERT_TRUE(client.start(recorder.OnConnected(), recorder.OnError()));
  ASSERT_TRUE(recorder.connected.WaitFor(1));
  // A zero count shows that no attempt ended in failure, so the busy result was absorbed by the
  // loop and not by a retry.
  EXPECT_EQ(recorder.failed.Count(), 0);
  EXPECT_TRUE(client.stop());
}

TEST_F(LocalClientTest, SignerVerificationRejectsAnUnsignedServerAndClosesItsPipe) {
  EchoPeer peer({"client"});
  auto client = MakeClient(/*polling_ms=*/0, ServerVerification::Signer);
  ASSERT_TRUE(client->start(recorder_.OnConnected(), recorder_.OnError()));
  ASSERT_TRUE(recorder_.failed.WaitFor(1));
  // The pipe itself opens here; the reason shows that the attempt got as far as verification and
  // ended there.
  EXPECT_EQ(recorder_.Errors(), std::vector<ClientConnectionError>{ClientConnectionError::ServerRejected});
  EXPECT_TRUE(client->stop());
  EXPECT_EQ(recorder_.connected.Count(), 0);
}

TEST_F(LocalClientTest, StartAndStopAreEachEffectiveOnce) {
  auto client = MakeClient();
  EXPECT_FALSE(client->stop()) << "never started";
  EXPECT_FALSE(client->start(nullptr)) << "no connected callback";
  // Succeeds because the refused start above returned before it changed any state.
  ASSERT_TRUE(client->start(recorder_.OnConnected()));
  // Refused even if the first attempt has already failed, since only stop clears the started
  // state.
  EXPECT_FALSE(client->start(recorder_.OnConnected()));
  EXPECT_TRUE(client->stop());
  EXPECT_FALSE(client->stop());
}

TEST_F(LocalClientTest, StopWhileWaitingCancelsTheRetry) {
  auto client = MakeClient(/*polling_ms=*/60'000);
  ASSERT_TRUE(client->start(recorder_.OnConnected(), recorder_.OnError()));
  ASSERT_TRUE(recorder_.failed.WaitFor(1));
  const auto before = std::chrono::steady_clock::now();
  // The failure is counted inside onError, before the timer is armed. The stop step still finds an
  // armed timer, because it cannot run until that handler has returned.
  EXPECT_TRUE(client->stop());
  // The 10 s bound lies far below the 60 s interval, so a stop that sat out the timer would exceed
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10)) << "stop waited for the timer";
  // The cancelled wait ends with operation_aborted, which returns without another attempt and so
  // without a second error.
  EXPECT_EQ(recorder_.failed.Count(), 1);
}

TEST_F(LocalClientTest, StopRightAfterStartStillRunsTheFirstAttemptAndClosesItsConnection) {
  EchoPeer peer({"client"});
  auto client = MakeClient();
  ASSERT_TRUE(client->start(recorder_.OnConnected(), recorder_.OnError()));
  // Returns only after the I/O thread has ended, so the count below can be read without waiting.
  EXPECT_TRUE(client->stop());
  EXPECT_EQ(recorder_.connected.Count(), 1) << "the attempt was queued before the stop step";
  // The user's wrapper outlives the client's connection: it does nothing and knows nothing.
  const auto wrapper = recorder_.ConnectionAt();
  ASSERT_TRUE(wrapper);
  // Once the last strong reference is gone, GetRemoteInfo returns a default RemoteInfo, whose pid
  // is empty.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !wrapper->GetRemoteInfo().pid.has_value(); }));
  bool called = false;
  wrapper->Write({1}, [&](ErrorCode) { called = true; });
  wrapper->AsyncRead([&](ErrorCode, const std::vector<std::uint8_t>&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(wrapper->Description(), "");
}

TEST_F(LocalClientTest, ExceptionFromACallbackIsLoggedAndTheClientRunsOn) {
  EchoPeer peer({"client"});
  auto client = MakeClient();
  ASSERT_TRUE(client->start([&](std::shared_ptr<Connection> connection) {
    // Recorded before the throw, so the test can go on to use the connection.
    recorder_.OnConnected()(std::move(connection));
    throw std::runtime_error("boom");
  }));
  ASSERT_TRUE(recorder_.connected.WaitFor(1));
  // The log line is written after the exception has left the callback, later than the connected
  // count, and needs a wait of its own.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return recorder_.HasLine(Log::Level::Error, "LocalClientImpl: onConnected threw: boom"); }));
  EXPECT_EQ(RoundTrip(*recorder_.ConnectionAt(), "still here"), "still here") << "the I/O thread runs on";
  EXPECT_TRUE(client->stop());
}

// A pipe folder whose socket path does not fit sun_path.
class LongPipePathTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    // The two folder names and their separators add 122 characters, which is over the 108 bytes of
    // sun_path whatever the length of the root.
    folder_ = root_.path() / std::string(60, 'f') / std::string(60, 'g');
    std::filesystem::create_directories(folder_);
    ::setenv("NORV_PIPE_DIR", folder_.c_str(), 1);
  }
  // The variable belongs to the whole process, so it is removed before other tests look up their
  // pipes.
  void TearDown() override { ::unsetenv("NORV_PIPE_DIR"); }
  std::filesystem::path folder_;
};

TEST_F(LongPipePathTest, ConnectsBeyondTheSocketPathLimit) {
  EchoPeer peer({"client"});
  // Guards the premise: with a shorter path the test would pass without exercising the long-path
  // case.
  ASSERT_GT((folder_ / "client").native().size(), 108u);
  Recorder recorder;
  ClientOptions options;
  options.pipeName = "client";
  options.serverVerification = ServerVerification::None;
  LocalClient client(options);
  ASSERT_TRUE(client.start(recorder.OnConnected(), recorder.OnError()));
  ASSERT_TRUE(recorder.connected.WaitFor(1));
  EXPECT_EQ(recorder.failed.Count(), 0);
  EXPECT_TRUE(client.stop());
}

}  // namespace
}  // namespace norv::local_connection
