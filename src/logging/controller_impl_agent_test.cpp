#include "logging/controller_impl_agent.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "logging/test_recording_logger.h"
#include "testing/folder_modes.h"
#include "testing/temp_system_root.h"
#include "testing/threads.h"
#include "testing/waits.h"

namespace norv::logging {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kDay = 86400;

class AgentTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override { log_ = testing::RecordDefaultLogger(); }
  void TearDown() override { spdlog::shutdown(); }

  Configuration Config(std::uint32_t options = InMemoryLogs) const {
    return Configuration("agent", "corvidaplus", options, (root_ / "logs/app.log").string(), StateFile(),
                         {(root_ / "extra/one.log").string(), (root_ / "extra/folder").string(),
                          (root_ / "extra/missing.log").string()},
                         2, "[%l] %v");
  }
  std::string StateFile() const { return (root_ / "state/user_logs.json").string(); }
  std::string Dump(ControllerImplInterface& impl) {
    const std::string file = (root_ / ("dump" + std::to_string(dumps_++) + ".log")).string();
    EXPECT_TRUE(impl.SaveInMemoryLogs(file));
    return root_.read_file(file);
  }

  std::shared_ptr<testing::RecordingSink> log_;
  int dumps_ = 0;
};

TEST_F(AgentTest, SavedStateGivesTheTimeLeft) {
  struct Case {
    const char* state;
    bool user_logging;
    std::uint64_t elapsed, remaining;
    const char* error;
  } cases[] = {
      {R"({"elapsedTime": 3600.9})", true, 3600, kDay - 3600, nullptr},
      {R"({"elapsedTime": 90000})", true, 90000, 0, nullptr},
      {R"({"elapsedTime": -5})", true, 0, kDay, nullptr},
      {R"({"elapsedTime": "1200"})", true, 0, kDay,
       "error Error getting saved state: Elapsed time in user logs is not a number."},
      {R"({"other": 1})", true, 0, kDay,
       "error Error getting saved state: Could not find elapsed time in user logs."},
      {R"({"elapsedTime": )", false, 0, kDay, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    log_ = testing::RecordDefaultLogger();
    root_.write_file("state/user_logs.json", c.state);
    ControllerImplAgent agent(Config(), kDay, 600, [] {});
    agent.Initialize();
    EXPECT_EQ(agent.IsUserLoggingEnabled(), c.user_logging);
    EXPECT_EQ(agent.ElapsedSeconds(), c.elapsed);
    EXPECT_EQ(agent.RemainingSeconds(), c.remaining);
    if (c.error != nullptr) {
      EXPECT_TRUE(log_->Contains(c.error));
    }
    if (!c.user_logging) {
      EXPECT_EQ(log_->Lines().at(0).rfind("error Error message: '", 0), 0u);
    }
  }
}

TEST_F(AgentTest, EnablingSavesTheStateAndDisablingCollectsExtraLogs) {
  root_.write_file("extra/one.log", "one");
  root_.write_file("extra/folder/two.log", "two");
  root_.write_file("extra/folder/sub/three.log", "three");
  ControllerImplAgent agent(Config(), kDay, 600, [] {});
  agent.Initialize();
  EXPECT_FALSE(agent.IsUserLoggingEnabled());
  EXPECT_FALSE(stdfs::exists(StateFile()));

  agent.EnableUserLogging();
  EXPECT_TRUE(agent.IsUserLoggingEnabled());
  EXPECT_EQ(root_.read_file("state/user_logs.json"), "{\n  \"elapsedTime\": 0\n}");
  EXPECT_NE(
      Dump(agent).find(
          "[info] User logs enabled for 0 seconds; 86400 seconds left; total duration is 86400 seconds"),
      std::string::npos);

  agent.DisableUserLogging();
  EXPECT_FALSE(agent.IsUserLoggingEnabled());
  EXPECT_FALSE(stdfs::exists(StateFile()));
  EXPECT_EQ(root_.read_file("logs/one.log"), "one");
  EXPECT_EQ(root_.read_file("logs/two.log"), "two");
  EXPECT_FALSE(stdfs::exists(root_ / "logs/three.log"));
  EXPECT_FALSE(stdfs::exists(root_ / "logs/missing.log"));
}

// Whoever could write the saved state could keep user logs on: the folder made for it is
// writable by its owner alone, whatever the umask.
TEST_F(AgentTest, TheStateFolderIsWritableByItsOwnerAloneWhateverTheUmask) {
  for (const mode_t mask : {0000, 0077}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    stdfs::remove_all(root_ / "state");
    {
      ControllerImplAgent agent(Config(), kDay, 600, [] {});
      agent.Initialize();
      const testing_support::ScopedUmask umask(mask);
      agent.EnableUserLogging();
    }
    EXPECT_EQ(testing_support::mode_bits(root_ / "state"), 0755);
  }
}

// With no time left the countdown fires at once; the creator's callback switches user logging
// off from the countdown's own thread.
TEST_F(AgentTest, CountdownEndRunsTheCallback) {
  root_.write_file("state/user_logs.json", R"({"elapsedTime": 86400})");
  testing_support::EventCount ended;
  ControllerImplAgent* self = nullptr;
  ControllerImplAgent agent(Config(), kDay, 600, [&] {
    self->DisableUserLogging();
    ended.Add();
  });
  self = &agent;
  agent.Initialize();
  ASSERT_TRUE(ended.WaitFor(1));
  EXPECT_FALSE(agent.IsUserLoggingEnabled());
  EXPECT_FALSE(stdfs::exists(StateFile()));
  EXPECT_EQ(agent.RemainingSeconds(), kDay);
}

// An agent that tells which thread runs the timed saves and, on request, starts user logging
// only once that thread sleeps: under the writer lock, so it is waiting for that lock.
class AgentWithProbe : public ControllerImplAgent {
 public:
  using ControllerImplAgent::ControllerImplAgent;

  void _SaveState() override {
    if (testing_support::CurrentThreadId() != creator_) save_thread_ = testing_support::CurrentThreadId();
    ControllerImplAgent::_SaveState();
  }
  void _StartUserLogging() override {
    if (start_when_save_waits_) {
      EXPECT_TRUE(testing_support::WaitUntilThreadSleeps(save_thread_));
    }
    ControllerImplAgent::_StartUserLogging();
  }

  const pid_t creator_ = testing_support::CurrentThreadId();
  std::atomic<pid_t> save_thread_{0};
  std::atomic<bool> start_when_save_waits_{false};
};

// A second EnableUserLogging restarts user logging under the writer lock while the save-state
// timer fires and waits for that lock: the enabling thread must not wait for the timer's thread.
TEST_F(AgentTest, EnablingAgainWhileATimedSaveWaitsForTheLock) {
  // A save interval of 0 makes the save-state timer fire back to back.
  auto agent = std::make_unique<AgentWithProbe>(Config(), kDay, 0, [] {});
  agent->Initialize();
  agent->EnableUserLogging();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return agent->save_thread_ != 0; }));

  agent->start_when_save_waits_ = true;
  testing_support::EventCount returned;
  std::thread again([&] {
    agent->EnableUserLogging();
    returned.Add();
  });
  if (!returned.WaitFor(1)) {
    // Deadlocked: leave the stuck threads and the agent behind rather than hang the suite.
    again.detach();
    (void)agent.release();
    FAIL() << "EnableUserLogging waited for a timer thread that waits for its lock";
  }
  again.join();
  EXPECT_TRUE(agent->IsUserLoggingEnabled());
  agent->DisableUserLogging();
  EXPECT_FALSE(stdfs::exists(StateFile()));
}

TEST_F(AgentTest, EmptyStatePathIsReported) {
  Configuration config("agent", "corvidaplus", InMemoryLogs, (root_ / "logs/app.log").string(), "", {}, 2,
                       "[%l] %v");
  ControllerImplAgent agent(config, kDay, 600, [] {});
  agent.Initialize();
  agent.EnableUserLogging();
  EXPECT_NE(Dump(agent).find("[error] User logs path is empty."), std::string::npos);
}

}  // namespace
}  // namespace norv::logging
