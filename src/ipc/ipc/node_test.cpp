/*
 * Runs client nodes against pipe servers inside the test process and checks which events observers
 * get and in what order. A recording observer turns each callback into a text line and raises a
 * counter; tests wait on the counter and then compare the lines. Most node tests go through a
 * fixture that starts an echo peer, subscribes, starts the node and notes the connection id. The
 * observer list and the wrapper's queue limits are tested without any pipe.
 */
#include "ipc/ipc/client_node.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "standins/named_pipe.h"
#include "win/handles.h"

#include "ipc/ipc/lambda_observer.h"
#include "ipc/local_connection/connection_wrapper.h"
#include "testing/pipe_peer/echo_peer.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace norv::ipc {
namespace {

using local_connection::Log;
using testing_support::EchoPeer;
using testing_support::EventCount;
using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Records every event as one line ("open <id>", "data <id> <payload>", "sent <id>",
// "close <id>", "log <id> <text>"), for any thread. `on_data` runs inside OnData.
class RecordingObserver : public ObserverWrapper {
 public:
  void OnOpen(std::string_view id) override { Record("open " + std::string(id), opened); }
  void OnData(std::string_view id, const Bytes& bytes) override {
    // Runs before the event is recorded, so while the hook blocks, neither the line nor the count
    // shows the data.
    if (on_data) on_data(bytes);
    Record("data " + std::string(id) + " " + std::string(bytes.begin(), bytes.end()), received);
  }
  void OnSent(std::string_view id) override { Record("sent " + std::string(id), sent); }
  void OnClose(std::string_view id) override { Record("close " + std::string(id), closed); }
  void OnLog(std::string_view id, Log::Level, const std::string& text) override {
    Record("log " + std::string(id) + " " + text, logged);
  }

  // Returns a copy, so a test can search it while another thread goes on recording.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> EventsStartingWith(const std::string& prefix) {
    std::vector<std::string> matching;
    for (const auto& event : Events())
      if (event.rfind(prefix, 0) == 0) matching.push_back(event);
    return matching;
  }
  // The connection id of the first OnOpen.
  std::string ConnectionId() {
    const auto opens = EventsStartingWith("open ");
    // Cuts off the 5 characters of "open " and leaves the id. Empty when no connection has opened.
    return opens.empty() ? std::string() : opens.front().substr(5);
  }

  std::function<void(const Bytes&)> on_data;
  EventCount opened, received, sent, closed, logged;

 private:
  void Record(std::string event, EventCount& count) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    // Counted after the line is stored, so a test woken by the count finds the event in the list.
    count.Add();
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

local_connection::ClientOptions Options(std::uint64_t max_buffer_size = 0) {
  local_connection::ClientOptions options;
  // The name the echo peer and the hand-made server also use.
  options.pipeName = "node";
  options.maxBufferSize = max_buffer_size;
  options.serverVerification = local_connection::ServerVerification::None;
  return options;
}

class NodeTest : public testing_support::SystemRootTest {
 protected:
  // A started node connected to an echo peer, with `observer_` subscribed.
  void Connect(std::uint64_t max_buffer_size = 0) {
    // The peer must be there before the node starts: without polling, a node that finds no server
    // reports a failed attempt.
    peer_ = std::make_unique<EchoPeer>(EchoPeer::Options{"node"});
    // Subscribed before Start, or the opening could pass unseen and the wait below would time out.
    ASSERT_TRUE(observer_.Subscribe("test", *node_));
    ASSERT_TRUE(node_->Start(Options(max_buffer_size)));
    ASSERT_TRUE(observer_.opened.WaitFor(1));
    id_ = observer_.ConnectionId();
  }
  // Members are destroyed in reverse order, so observer_ goes before node_. Stopping first ends
  // the connection while the observer still exists. For a test that has already stopped the node,
  // this returns false and changes nothing.
  void TearDown() override { node_->Stop(); }

  std::shared_ptr<ClientNode> node_ = ClientNode::Create();
  RecordingObserver observer_;
  std::unique_ptr<EchoPeer> peer_;
  std::string id_;
};

// Checks the text form 8-4-4-4-12, which has 36 characters with its four hyphens.
bool IsCanonicalVersion4Uuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison catches both faults: a hyphen missing from its place and a hyphen where a
    // digit belongs.
    if (hyphen != (id[i] == '-')) return false;
    if (!hyphen && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10, which
  // leaves the digits 8, 9, a and b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(NodeIds, AreDistinctLowerCaseVersion4Uuids) {
  const auto first = ClientNode::Create();
  const auto second = ClientNode::Create();
  EXPECT_NE(first->Id(), second->Id());
  for (const auto& node : {first, second}) EXPECT_TRUE(IsCanonicalVersion4Uuid(node->Id())) << node->Id();
}

TEST(IpcObservable, CallsObserversInNameOrderAndHoldsThemWeakly) {
  Observable observable;
  std::vector<std::string> calls;
  // Makes an observer with just the log callback set. The name is captured by value, because the
  // parameter is gone by the time the callback runs; `calls` is shared by reference.
  const auto make = [&](std::string name) {
    return std::make_shared<LambdaObserver>(
        nullptr, nullptr, nullptr, nullptr,
        [&calls, name](std::string_view id, Log::Level, const std::string& text) {
          calls.push_back(name + ":" + std::string(id) + ":" + text);
        });
  };
  auto b = make("b"), ab = make("ab"), a = make("a");
  // Added as b, ab, a but called as a, ab, b, so the order comes from the names and not from the
  // time of adding.
  EXPECT_TRUE(observable.AddObserver("b", b));
  EXPECT_TRUE(observable.AddObserver("ab", ab));
  EXPECT_TRUE(observable.AddObserver("a", a));
  observable.NotifyLog("x", Log::Level::Debug, "t");
  EXPECT_EQ(calls, (std::vector<std::string>{"a:x:t", "ab:x:t", "b:x:t"}));

  EXPECT_FALSE(observable.AddObserver("a", make("other"))) << "the name is held by a live observer";
  EXPECT_FALSE(observable.AddObserver("", make("empty")));
  // Drops the last owner without calling RemoveObserver; the entry stays behind, expired.
  a.reset();
  calls.clear();
  observable.NotifyLog("x", Log::Level::Debug, "t");
  EXPECT_EQ(calls, (std::vector<std::string>{"ab:x:t", "b:x:t"})) << "a destroyed observer is skipped";
  auto replacement = make("a2");
  // The same name was refused above while its observer lived.
  EXPECT_TRUE(observable.AddObserver("a", replacement)) << "an expired entry is replaced";
  EXPECT_TRUE(observable.RemoveObserver("b"));
  EXPECT_FALSE(observable.RemoveObserver("b"));
  calls.clear();
  observable.NotifyLog("x", Log::Level::Debug, "t");
  EXPECT_EQ(calls, (std::vector<std::string>{"a2:x:t", "ab:x:t"}));
}

TEST(IpcObservable, AnObserverThatThrowsDoesNotKeepTheOthersFromTheirCall) {
  const auto node = ClientNode::Create();
  RecordingObserver recorder;
  const auto thrower = std::make_shared<LambdaObserver>(
      nullptr, nullptr, nullptr, nullptr, [](std::string_view, Log::Level, const std::string& text) {
        // Throws for this one text. The report of the failure is itself a log line of the node
        // with a different text, so this observer can receive it without throwing again.
        if (text == "first") throw std::runtime_error("observer failed");
      });
  ASSERT_TRUE(node->AddObserver("a-thrower", thrower));
  // The names put the thrower ahead of the recorder, so the recorder gets its line just when the
  // exception was caught in between.
  ASSERT_TRUE(recorder.Subscribe("b-recorder", *node));
  node->NotifyLog("id", Log::Level::Debug, "first");
  // The error is reported as it happens, then the next observer gets the line.
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{
                                   "log " + node->Id() + " The observer a-thrower threw: observer failed",
                                   "log id first",
                               }));
}

TEST_F(NodeTest, ConnectLogsTheFirstReadThenTheNewIdThenOpens) {
  Connect();
  EXPECT_TRUE(IsCanonicalVersion4Uuid(id_));
  EXPECT_NE(id_, node_->Id());
  const auto events = observer_.Events();
  const auto position = [&](const std::string& event) {
    // An event that is not found gives the size of the list as its position.
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  const auto read_line = position("log " + id_ + " AsyncRead start...");
  const auto established =
      position("log " + node_->Id() + " The new connection has been established with ID " + id_);
  const auto opened = position("open " + id_);
  EXPECT_LT(read_line, established);
  EXPECT_LT(established, opened);
  // Also proves that the two earlier lines were found: both positions are smaller than this one,
  // and this one is inside the list.
  EXPECT_LT(opened, static_cast<std::ptrdiff_t>(events.size()));
}

TEST_F(NodeTest, ThreeSendsGiveThreeFramesAndThreeOnSentInOrder) {
  Connect();
  for (const char* payload : {"one", "two", "three"}) EXPECT_TRUE(node_->Send(id_, ToBytes(payload)));
  ASSERT_TRUE(observer_.received.WaitFor(3));
  // Echoes and finished writes may mix in any order, so both counts are awaited and the two kinds
  // of line are compared separately.
  ASSERT_TRUE(observer_.sent.WaitFor(3));
  EXPECT_EQ(observer_.EventsStartingWith("data "),
            (std::vector<std::string>{"data " + id_ + " one", "data " + id_ + " two", "data " + id_ + " three"}));
  EXPECT_EQ(observer_.EventsStartingWith("sent ").size(), 3u);
}

TEST_F(NodeTest, SendRefusesEmptyUnknownAndOversizePayloads) {
  Connect(/*max_buffer_size=*/16);
  EXPECT_FALSE(node_->Send(id_, {}));
  EXPECT_FALSE(node_->Send("not-a-connection", ToBytes("x")));
  EXPECT_FALSE(node_->Send(id_, Bytes(17, 'x'))) << "over the frame maximum";
  EXPECT_TRUE(node_->Send(id_, Bytes(16, 'y')));
  ASSERT_TRUE(observer_.received.WaitFor(1));
  // The echo of the 16-byte payload is the first data to return, so none of the refused payloads
  // went out ahead of it.
  EXPECT_EQ(observer_.EventsStartingWith("data "), (std::vector<std::string>{"data " + id_ + " " + std::string(16, 'y')}));
}

TEST_F(NodeTest, ASlowObserverHoldsTheNextReadBack) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  EventCount in_first_call;
  observer_.on_data = [&](const Bytes& bytes) {
    // Blocks on the first frame alone; the second passes straight through.
    if (bytes != ToBytes("first")) return;
    in_first_call.Add();
    std::unique_lock lock(mutex);
    // The wait has a time limit, so a failing test ends instead of holding the I/O thread for
    // good.
    released_cv.wait_for(lock, testing_support::kGenerousWait, [&] { return released; });
  };
  // A server that sends both frames at once, before the node reads anything.
  standins::pipe::listener server("node");
  // Connect is not used here, as it would start an echo peer under the same pipe name.
  ASSERT_TRUE(observer_.Subscribe("test", *node_));
  ASSERT_TRUE(node_->Start(Options()));
  const win::HANDLE accepted = server.accept();
  ASSERT_NE(accepted, win::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(observer_.opened.WaitFor(1));
  id_ = observer_.ConnectionId();
  // Two frames, each a 4-byte little-endian length and its payload: 5 for "first", 6 for "second",
  // 19 bytes in all.
  const Bytes frames = {5, 0, 0, 0, 'f', 'i', 'r', 's', 't', 6, 0, 0, 0, 's', 'e', 'c', 'o', 'n', 'd'};
  ASSERT_EQ(::send(standins::pipe::descriptor(accepted), frames.data(), frames.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frames.size()));
  // From here on the observer is known to be inside OnData, so the checks below look at a node
  // that is held back.
  ASSERT_TRUE(in_first_call.WaitFor(1));
  const std::string read_line = "log " + id_ + " AsyncRead start...";
  // The one line is from the read started when the connection opened. The next read waits for the
  // pump that follows the observers' OnData.
  EXPECT_EQ(observer_.EventsStartingWith(read_line).size(), 1u) << "no second read while the observer works";
  EXPECT_EQ(observer_.received.Count(), 0);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the change cannot slip between the waiting thread's test and its
    // sleep.
    released = true;
  }
  released_cv.notify_all();
  ASSERT_TRUE(observer_.received.WaitFor(2));
  EXPECT_EQ(observer_.EventsStartingWith("data "),
            (std::vector<std::string>{"data " + id_ + " first", "data " + id_ + " second"}));
  // Three reads: one at the opening and one after each frame. The last is logged after the second
  // frame has been counted, so it needs its own wait.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return observer_.EventsStartingWith(read_line).size() == 3; }))
      << "one read per frame, then the next one armed";
  win::CloseHandle(accepted);
}

TEST_F(NodeTest, StopDeliversOnCloseBeforeItReturnsAndForgetsTheConnection) {
  Connect();
  ASSERT_TRUE(node_->Stop());
  // Checked without waiting: the close must have arrived by the time Stop returns.
  EXPECT_EQ(observer_.EventsStartingWith("close "), std::vector<std::string>{"close " + id_});
  EXPECT_FALSE(node_->Send(id_, ToBytes("late")));
  EXPECT_FALSE(node_->Stop());

  // A new start makes a new local client, and its connection a new id.
  ASSERT_TRUE(node_->Start(Options()));
  // The counter runs on across both starts, so the second opening brings it to 2.
  ASSERT_TRUE(observer_.opened.WaitFor(2));
  const auto opens = observer_.EventsStartingWith("open ");
  EXPECT_NE(opens.back(), "open " + id_);
}

TEST_F(NodeTest, PeerClosingEndsTheConnectionOnce) {
  Connect();
  peer_->Stop();
  ASSERT_TRUE(observer_.closed.WaitFor(1));
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return !observer_.EventsStartingWith("log " + node_->Id() + " The connection " + id_ + " has been closed").empty();
  }));
  // The observers hear of the close before the node drops its entry. The refusal holds either way,
  // from a closed wrapper or from an unknown id.
  EXPECT_FALSE(node_->Send(id_, ToBytes("late")));
  EXPECT_EQ(observer_.EventsStartingWith("close ").size(), 1u);
}

TEST_F(NodeTest, FailedAttemptWithoutPollingClosesWithTheNodeIdAndStaysStarted) {
  ASSERT_TRUE(observer_.Subscribe("test", *node_));
  // No server was created in this test, so the attempt has nothing to connect to.
  ASSERT_TRUE(node_->Start(Options()));
  ASSERT_TRUE(observer_.closed.WaitFor(1));
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    return !observer_.EventsStartingWith("log " + node_->Id() + " Failed to establish the connection").empty();
  }));
  // The close carries the node's id, since no connection was made that could have one of its own.
  EXPECT_EQ(observer_.EventsStartingWith("close "), std::vector<std::string>{"close " + node_->Id()});
  EXPECT_EQ(observer_.EventsStartingWith("log " + node_->Id() + " Failed to establish the connection").size(), 1u);
  // A failed attempt does not undo Start; Stop is still needed before another one.
  EXPECT_FALSE(node_->Start(Options())) << "still started";
  EXPECT_TRUE(node_->Stop());
  EXPECT_FALSE(node_->Stop());
}

// The wrapper's own limits, over a connection that is already gone (its operations do nothing).
TEST(IpcConnectionWrapper, QueueRefusesPayloadsBeyondItsByteCapAndAfterClose) {
  // Built from an empty weak pointer, so no write ever completes and whatever is queued stays
  // queued, which makes the byte count predictable.
  const auto gone = std::make_shared<local_connection::impl::ConnectionWrapper>(
      std::weak_ptr<local_connection::Connection>());
  const auto wrapper = ConnectionWrapper::Create("c", gone, /*max_payload=*/100, /*queue_byte_cap=*/250);
  EXPECT_TRUE(wrapper->Send(Bytes(100, 1)));
  EXPECT_TRUE(wrapper->Send(Bytes(100, 2)));
  EXPECT_FALSE(wrapper->Send(Bytes(100, 3))) << "300 bytes would wait";
  // 100 + 100 + 50 is exactly the cap of 250, so the cap itself is allowed, and the refused 100
  // bytes were not counted.
  EXPECT_TRUE(wrapper->Send(Bytes(50, 4)));
  EXPECT_FALSE(wrapper->Send(Bytes(101, 5))) << "over the payload maximum";
  RecordingObserver observer;
  // Subscribed just before the close, so the list compared below holds that event alone.
  ASSERT_TRUE(observer.Subscribe("o", *wrapper));
  EXPECT_TRUE(wrapper->Close(/*notify=*/true)) << "nothing outstanding";
  EXPECT_EQ(observer.Events(), std::vector<std::string>{"close c"});
  EXPECT_FALSE(wrapper->IsOpen());
  EXPECT_FALSE(wrapper->Send(Bytes(1, 6)));
}

}  // namespace
}  // namespace norv::ipc
