/*
 * Exercises ConnectionImpl over a pipe whose other end the test drives with raw socket calls, so
 * frame bytes are compared as sent rather than through a second connection. The fixture opens both
 * ends and runs the I/O context on a thread of its own; Connect then binds the client handle to a
 * connection. Callbacks run on that thread, so the tests wait for them through promises or event
 * counts before checking results. The last two tests need no pipe and cover the description text
 * and the log.
 */
#include "ipc/local_connection/connection_impl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <algorithm>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/local_connection/connection_wrapper.h"
#include "standins/named_pipe.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"
#include "win/files.h"
#include "win/last_error.h"
#include "win/named_pipes.h"

namespace norv::local_connection {
namespace {

using impl::ConnectionImpl;
using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Encodes a frame without using the connection's own helpers, so an error there cannot cancel
// itself out. "hello" becomes 5, 0, 0, 0 and the five letters, nine bytes in all.
Bytes Frame(std::string_view payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  // Sized once and filled in place: g++ 12 at -O2 misreads an insert after a 4-byte start as an
  // out-of-bounds copy (-Warray-bounds).
  Bytes frame(4 + payload.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(size >> (8 * i));
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  return frame;
}

struct ReadResult {
  ErrorCode code;
  Bytes bytes;
};

// Lines a connection printed, for any thread.
struct RecordingSink : Log::SinkInterface {
  // The connection's log owns the sink, so lines and mutex are shared with the fixture, which can
  // still read them after the connection is gone.
  explicit RecordingSink(std::shared_ptr<std::vector<std::string>> lines, std::shared_ptr<std::mutex> mutex)
      : lines_(std::move(lines)), mutex_(std::move(mutex)) {}
  void Receive(Log::Level, const std::string& text) override {
    std::lock_guard lock(*mutex_);
    lines_->push_back(text);
  }
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<std::mutex> mutex_;
};

// A client connection over a real pipe to an in-test server end, whose socket the test reads
// and writes directly; the I/O context runs on its own thread as the local client's does.
class ConnectionTest : public testing_support::SystemRootTest {
 protected:
  // The listener must exist before the client opens the pipe, and accept then picks up that
  // client. The I/O thread starts last, so a failed assertion above leaves no thread running.
  void SetUp() override {
    server_ = std::make_unique<standins::pipe::listener>("conn");
    client_handle_ = win::CreateFileA("\\\\.\\pipe\\conn", win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                      win::OPEN_EXISTING, win::FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(client_handle_, win::INVALID_HANDLE_VALUE);
    peer_ = server_->accept();
    ASSERT_NE(peer_, win::INVALID_HANDLE_VALUE);
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    win::CloseHandle(peer_);  // ends reads still pending on the client
    // Without the work guard, run() returns once the remaining handlers have finished. Joining
    // before this reset would wait forever.
    work_.reset();
    // The thread was never started if SetUp stopped at an assertion.
    if (io_thread_.joinable()) io_thread_.join();
  }

  // Usable once per test, because the connection takes over the fixture's only client handle and
  // closes it.
  std::shared_ptr<ConnectionImpl> Connect(std::uint64_t max_buffer_size = 1024,
                                          ConnectionImpl::ClosedCallback closed = nullptr) {
    auto connection = std::make_shared<ConnectionImpl>(io_, max_buffer_size, std::move(closed));
    connection->AddSink(std::make_unique<RecordingSink>(lines_, lines_mutex_));
    connection->Assign(client_handle_);
    return connection;
  }

  static ReadResult Read(Connection& connection) {
    // std::function needs a copyable callable and a promise is move-only, hence the shared
    // pointer. The bytes are copied into the result because the connection's buffer counts only
    // during the callback.
    auto done = std::make_shared<std::promise<ReadResult>>();
    connection.AsyncRead([done](ErrorCode code, const Bytes& bytes) { done->set_value({code, bytes}); });
    auto result = done->get_future();
    EXPECT_EQ(result.wait_for(testing_support::kGenerousWait), std::future_status::ready);
    return result.get();
  }

  static ErrorCode WriteAndWait(Connection& connection, const Bytes& bytes) {
    auto done = std::make_shared<std::promise<ErrorCode>>();
    connection.Write(bytes, [done](ErrorCode code) { done->set_value(code); });
    auto result = done->get_future();
    EXPECT_EQ(result.wait_for(testing_support::kGenerousWait), std::future_status::ready);
    return result.get();
  }

  // MSG_NOSIGNAL turns a write to a closed stream into an error instead of a signal that would end
  // the test process. A failed assertion here leaves only this helper, not the calling test.
  void SendRaw(const Bytes& bytes) {
    ASSERT_EQ(::send(standins::pipe::descriptor(peer_), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Blocks until `size` bytes have arrived or the stream ends, so asking for more than the client
  // sends hangs while the pipe is open. At the end of the stream the result is shorter, possibly
  // empty.
  Bytes ReceiveRaw(std::size_t size) {
    Bytes bytes(size);
    const ssize_t got = ::recv(standins::pipe::descriptor(peer_), bytes.data(), size, MSG_WAITALL);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
  }

  // Shuts the stream down but keeps the handle, which TearDown still has to close.
  void ClosePeer() { ::shutdown(standins::pipe::descriptor(peer_), SHUT_RDWR); }

  bool Logged(const std::string& line) {
    std::lock_guard lock(*lines_mutex_);
    return std::find(lines_->begin(), lines_->end(), line) != lines_->end();
  }

  asio::io_context io_;
  // Keeps run() from returning while no operation is pending, as between two reads of a test. It
  // is built from io_ and must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread io_thread_;
  std::unique_ptr<standins::pipe::listener> server_;
  win::HANDLE client_handle_ = nullptr;
  win::HANDLE peer_ = nullptr;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> lines_mutex_ = std::make_shared<std::mutex>();
};

TEST_F(ConnectionTest, WritesFramesInCallOrder) {
  const auto connection = Connect();
  std::vector<ErrorCode> codes;
  std::mutex mutex;
  testing_support::EventCount written;
  for (const char* payload : {"abc", "", "defg"}) {
    connection->Write(ToBytes(payload), [&](ErrorCode code) {
      {
        std::lock_guard lock(mutex);
        codes.push_back(code);
      }
      written.Add();  // last: once the test sees the third, it ends and `mutex` goes
    });
  }
  Bytes expected = Frame("abc");
  for (const Bytes& next : {Frame(""), Frame("defg")})
    expected.insert(expected.end(), next.begin(), next.end());
  // The three frames take 7, 4 and 8 bytes, so exactly 19 are awaited. The empty payload still
  // sends its four length bytes.
  EXPECT_EQ(ReceiveRaw(expected.size()), expected);
  ASSERT_TRUE(written.WaitFor(3));
  EXPECT_EQ(codes, std::vector<ErrorCode>(3, ErrorCode::Success));
}

TEST_F(ConnectionTest, ReadsFramesSplitAtEveryByteAndSeveralInOneDelivery) {
  const auto connection = Connect();
  const Bytes frame = Frame("hello");
  // Cuts 1 to 3 split the length, cut 4 falls between length and payload, and cuts 5 to 8 split
  // the payload.
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    SendRaw(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)));
    // The second part comes from another thread, so it can arrive while Read is already waiting
    // for it.
    std::thread rest([&] { SendRaw(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(cut), frame.end())); });
    const ReadResult result = Read(*connection);
    rest.join();
    EXPECT_EQ(result.code, ErrorCode::Success) << "cut at " << cut;
    EXPECT_EQ(result.bytes, ToBytes("hello")) << "cut at " << cut;
  }

  Bytes two = Frame("one");
  for (const Bytes& next : {Frame(""), Frame("three")}) two.insert(two.end(), next.begin(), next.end());
  // All 20 bytes go out in one send, so each read must stop at its own frame's end and leave the
  // rest for the next.
  SendRaw(two);
  for (const char* payload : {"one", "", "three"}) {
    const ReadResult result = Read(*connection);
    EXPECT_EQ(result.code, ErrorCode::Success);
    EXPECT_EQ(result.bytes, ToBytes(payload));
  }
}

TEST_F(ConnectionTest, FrameOverTheMaximumIsRefusedAndItsPayloadLeftInThePipe) {
  const auto connection = Connect(/*max_buffer_size=*/5);
  SendRaw(Frame("12345"));
  EXPECT_EQ(Read(*connection).bytes, ToBytes("12345"));

  // A six-byte payload that is itself a frame: what stays in the pipe is read next.
  SendRaw(Frame(std::string_view("\x02\0\0\0hi", 6)));
  EXPECT_EQ(Read(*connection).code, ErrorCode::MessageTooLarge);
  EXPECT_TRUE(Logged("Buffer size (6) exceeds maximum buffer size (5)"));
  // The refused read consumed only the outer length of 6. The remaining bytes 2, 0, 0, 0, h, i
  // then parse as a frame of two letters.
  const ReadResult next = Read(*connection);
  EXPECT_EQ(next.code, ErrorCode::Success);
  EXPECT_EQ(next.bytes, ToBytes("hi"));

  EXPECT_THROW(connection->Write(ToBytes("123456"), [](ErrorCode) { ADD_FAILURE() << "queued"; }),
               std::runtime_error);
  EXPECT_EQ(WriteAndWait(*connection, ToBytes("12345")), ErrorCode::Success);
  EXPECT_EQ(ReceiveRaw(9), Frame("12345")) << "nothing of the refused write was sent";
}

TEST_F(ConnectionTest, PeerClosingMidFrameIsAnIncompleteTransfer) {
  const auto connection = Connect();
  Bytes partial = Frame("0123456789");
  // Keeps the four length bytes and three of the ten payload bytes, so the payload read ends with
  // a count of 3 instead of 10.
  partial.resize(7);
  SendRaw(partial);
  ClosePeer();
  const ReadResult result = Read(*connection);
  EXPECT_EQ(result.code, ErrorCode::IncompleteTransfer);
}

TEST_F(ConnectionTest, PeerGoneIsABrokenPipeForReadsAndWrites) {
  const auto connection = Connect();
  ClosePeer();
  // The stream ends before any length byte, so the code comes from translating the header read's
  // error, not from the payload's count check.
  EXPECT_EQ(Read(*connection).code, ErrorCode::BrokenPipe);
  EXPECT_EQ(WriteAndWait(*connection, ToBytes("x")), ErrorCode::BrokenPipe);
}

TEST_F(ConnectionTest, CloseEndsPendingReadsOnceAndLaterOperationsFail) {
  testing_support::EventCount closed;
  std::shared_ptr<Connection> closed_connection;
  const auto connection = Connect(1024, [&](std::shared_ptr<Connection> which) {
    closed_connection = std::move(which);
    closed.Add();
  });
  auto pending = std::make_shared<std::promise<ErrorCode>>();
  // Queued on the strand ahead of the close, so the read is already pending when the socket is
  // closed under it.
  connection->AsyncRead([pending](ErrorCode code, const Bytes&) { pending->set_value(code); });
  connection->Close();
  connection->Close();
  auto aborted = pending->get_future();
  ASSERT_EQ(aborted.wait_for(testing_support::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(aborted.get(), static_cast<ErrorCode>(win::ERROR_OPERATION_ABORTED));
  ASSERT_TRUE(closed.WaitFor(1));
  EXPECT_EQ(closed_connection, connection);
  closed_connection.reset();

  EXPECT_EQ(ReceiveRaw(1), Bytes{}) << "the server sees the end of the stream";
  EXPECT_EQ(Read(*connection).code, static_cast<ErrorCode>(win::ERROR_INVALID_HANDLE));
  EXPECT_EQ(WriteAndWait(*connection, ToBytes("x")), static_cast<ErrorCode>(win::ERROR_INVALID_HANDLE));
  // The count is conclusive because a second posted close would have stood on the strand ahead of
  // the read and write that have just completed.
  EXPECT_EQ(closed.Count(), 1) << "a second Close posts nothing";
  win::DWORD pid = 0;
  EXPECT_FALSE(win::GetNamedPipeServerProcessId(client_handle_, &pid)) << "the close also closed the handle";
}

TEST_F(ConnectionTest, AssignRefusesASecondHandleAndNonPipes) {
  const auto connection = Connect();
  try {
    connection->Assign(client_handle_);
    FAIL() << "assigned twice";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::already_open);
    EXPECT_NE(std::string(error.what()).find("assign"), std::string::npos);
  }
  auto fresh = std::make_shared<ConnectionImpl>(io_, 16, nullptr);
  // A fresh connection has no open socket, so this failure comes from the null handle and not from
  // the check for an earlier Assign.
  EXPECT_THROW(fresh->Assign(nullptr), std::system_error);
}

TEST_F(ConnectionTest, WrapperForwardsWhileTheConnectionLivesAndIsInertAfter) {
  auto connection = Connect();
  RemoteInfo info;
  info.pid = 4321;
  connection->SetRemoteInfo(info);
  // The wrapper must not own the connection, or the wait for its end below would time out.
  impl::ConnectionWrapper wrapper(connection);
  EXPECT_EQ(wrapper.Description(), connection->Description());
  EXPECT_EQ(wrapper.GetRemoteInfo().pid, 4321u);
  EXPECT_EQ(WriteAndWait(wrapper, ToBytes("w")), ErrorCode::Success);
  EXPECT_EQ(ReceiveRaw(5), Frame("w"));

  // The write's completion handler holds the connection until it returns.
  const std::weak_ptr<Connection> gone = connection;
  connection.reset();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return gone.expired(); }));
  bool called = false;
  wrapper.AsyncRead([&](ErrorCode, const Bytes&) { called = true; });
  wrapper.Write(ToBytes("x"), [&](ErrorCode) { called = true; });
  wrapper.Close();
  EXPECT_FALSE(called);
  EXPECT_EQ(wrapper.Description(), "");
  EXPECT_FALSE(wrapper.GetRemoteInfo().pid.has_value());
  struct FlagSink : Log::SinkInterface {
    explicit FlagSink(bool& destroyed) : destroyed_(destroyed) {}
    ~FlagSink() override { destroyed_ = true; }
    void Receive(Log::Level, const std::string&) override {}
    bool& destroyed_;
  };
  bool destroyed = false;
  // Ownership passes to the wrapper, so with no connection left to receive the sink it must be
  // destroyed by the time AddSink returns.
  wrapper.AddSink(std::make_unique<FlagSink>(destroyed));
  EXPECT_TRUE(destroyed);
}

TEST(RemoteInfoDescription, ListsOnlyThePartsThatArePresent) {
  const void* connection = reinterpret_cast<const void*>(0xABCDEF12);
  const void* handle = reinterpret_cast<const void*>(0x44);
  // The prefix ends in a space and each part begins with one, so two spaces precede the first
  // part. Both addresses are padded to 16 upper-case digits.
  const std::string prefix = "Conn:00000000ABCDEF12 Handle:0000000000000044 Remote Info: ";
  RemoteInfo info;
  EXPECT_EQ(DescribeConnection(connection, handle, info), prefix);
  info.pid = 4321;
  EXPECT_EQ(DescribeConnection(connection, handle, info), prefix + " PID:4321");
  // A start time of 15 is printed as 1500, a hundred times the value. The signature is listed only
  // along with a path.
  info.startTime = 15;
  info.path = "/opt/updater";
  EXPECT_EQ(DescribeConnection(connection, handle, info),
            prefix + " PID:4321 start_time:1500 Path:/opt/updater Signed:No");
  info.isSigned = true;
  // A hundred times the largest 64-bit value has 21 digits and does not fit the type, so the text
  // must not come from a 64-bit product.
  info.startTime = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(DescribeConnection(connection, handle, info),
            prefix + " PID:4321 start_time:922337203685477580700 Path:/opt/updater Signed:Yes");
}

TEST(LocalConnectionLog, FormatsAndReachesEverySinkInOrder) {
  EXPECT_EQ(Log::Format("Errorcode: %ld %s", 109L, "Broken pipe"), "Errorcode: 109 Broken pipe");
  // A result of 1000 characters must come back whole, not cut to some fixed buffer size.
  EXPECT_EQ(Log::Format("%s", std::string(1000, 'x').c_str()).size(), 1000u);
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  Log log;
  log.AddSink(std::make_unique<RecordingSink>(lines, mutex));
  log.AddSink(nullptr);
  log.AddSink(std::make_unique<RecordingSink>(lines, mutex));
  log.Print(Log::Level::Trace, "line");
  // Three sinks were added but two lines are expected: the null one is skipped. Reading without
  // the mutex is fine because Print has delivered on this same thread.
  EXPECT_EQ(*lines, (std::vector<std::string>{"line", "line"}));
}

}  // namespace
}  // namespace norv::local_connection
