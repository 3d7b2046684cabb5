#pragma once
// Test support for the updates endpoint: a fixture that runs the endpoint in the test host over a
// fresh system root (testing/updates_host), with a log capture, and small helpers to send a
// request and read its answer.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "foundation/concurrent/background_queue.h"
#include "norv/common_protocol/message.pb.h"
#include "norv/common_protocol/updates.pb.h"
#include "platform/process.h"
#include "platform/process_termination.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/updates_host/updates_host.h"
#include "updates/deferred_launches_job.h"
#include "updates/updates_paths.h"

namespace norv::updates {

// Reaches into one endpoint: its pipeline (to put it into a state a test needs) and its
// launchables queue with the pending-work count (to hold a job there).
class updates_endpoint_test_access {
 public:
  static norv::pipeline::pipeline& pipeline(updates_endpoint_impl& endpoint) { return *endpoint.pipeline_; }

  // Queues `launches` on the endpoint's launchables queue as a depot install would, with a hold
  // on its pending work; `answer` stands for the request's completion.
  static bool queue_launches(updates_endpoint_impl& endpoint, norv::installer::deferred_launch_list launches,
                             std::function<void()> answer) {
    deferred_launches_job job(endpoint.pending_work_.acquire(), std::move(launches), "test",
                              "test launches cancelled.\n", nullptr, std::move(answer));
    return norv::concurrent::dpAsync(endpoint.launchables_queue_, std::move(job));
  }
};

}  // namespace norv::updates

namespace norv::updates::testing {

namespace host = testing_support::updates_host;
namespace msg = norv::protocol::updates;
using norv::protocol::Message;
using norv::protocol::Result;

// The answer of one request: its result, its text and its payload.
struct answer {
  std::int32_t code = 0;
  std::string text;
  google::protobuf::Any payload;

  // The payload as `T`; an empty `T` (and a test failure) when it is not one.
  template <typename T>
  T as() const {
    T out;
    EXPECT_TRUE(payload.UnpackTo(&out)) << "the answer's payload is not a " << out.GetTypeName();
    return out;
  }
};

// Idling stand-in tools in the firmware-update tool's folder ("Program Files/Norrvale/Dornavel/"),
// each a child of the test that waits a minute; ended by name and reaped when the object goes.
class idle_firmware_tools {
 public:
  explicit idle_firmware_tools(testing_support::TempSystemRoot& root) : root_(root) {}
  ~idle_firmware_tools() {
    for (const auto& name : names_) norv::util::platform::kill(name);
    for (auto& process : processes_) process->wait();
  }
  idle_firmware_tools(const idle_firmware_tools&) = delete;
  idle_firmware_tools& operator=(const idle_firmware_tools&) = delete;

  // Starts a tool named `name` and waits until a process snapshot finds it.
  void start(const std::string& name) {
    names_.push_back(name);
    const auto path = root_.install_tool("Program Files/Norrvale/Dornavel/" + name);
    std::string script_name = name;  // scripts are found by the lower-case name
    for (char& c : script_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    root_.script(script_name, {{"delayMs", 60000}});
    auto& process = *processes_.emplace_back(std::make_unique<norv::platform::Process>(path.string()));
    ASSERT_TRUE(process.spawn(false, {}));
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return !norv::util::platform::find_processes_by_name(name).empty(); }));
  }
  bool empty() const { return names_.empty(); }

 private:
  testing_support::TempSystemRoot& root_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<norv::platform::Process>> processes_;
};

class UpdatesEndpointTest : public testing_support::SystemRootTest {
 protected:
  // Makes and starts the host (once per test).
  host::updates_host& start_host(host::host_options options = {}) {
    host_ = std::make_unique<host::updates_host>(std::move(options));
    return *host_;
  }
  void TearDown() override { host_.reset(); }

  // Sends a request through the router; a test failure, and an empty answer, when none came.
  static answer send(Message::Verb verb, const std::string& path, const google::protobuf::Message* payload = nullptr) {
    const auto r = host::updates_host::send(verb, path, payload);
    EXPECT_NE(r, nullptr) << "no answer to " << path;
    if (!r) return {};
    return {r->result_code(), r->result_what(), r->response_payload()};
  }

  static bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
  }

  // The broadcasts on `path` so far, unpacked as `T`.
  template <typename T>
  std::vector<T> broadcasts(const std::string& path) const {
    std::vector<T> found;
    for (const auto& entry : host_->listener().received_on(path)) {
      T out;
      EXPECT_TRUE(entry.payload.UnpackTo(&out));
      found.push_back(out);
    }
    return found;
  }

  host::updates_host& host() { return *host_; }

  testing_support::LogCapture log_;
  std::unique_ptr<host::updates_host> host_;
};

}  // namespace norv::updates::testing
