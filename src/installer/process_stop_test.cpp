// stop_processes over real stand-in tools: peers that end when their family's shutdown event is
// set, peers that ignore it and are killed at the time-out (on the virtual clock), the front end
// killed by its file name, families that must not be killed, and the migration of the legacy list.

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/depot_install_test_support.h"
#include "installer/installation_file.h"
#include "platform/process.h"
#include "platform/process_termination.h"
#include "standins/clock.h"
#include "win/handles.h"
#include "win/synch.h"
#include "win/timing.h"
#include "win/waits.h"

namespace norv::installer::test {
namespace {

using Type = schema::ProcessIdentifier::Type;

// A shutdown event of a family, held by the test so that it can tell whether it was set.
class shutdown_event {
 public:
  explicit shutdown_event(const std::string& family) {
    const std::string name = "Global\\" + family + "_shutdown";
    handle_ =
        win::CreateEventW(nullptr, win::FALSE, win::FALSE, std::wstring(name.begin(), name.end()).c_str());
  }
  ~shutdown_event() {
    if (handle_ != nullptr) win::CloseHandle(handle_);
  }
  shutdown_event(const shutdown_event&) = delete;
  shutdown_event& operator=(const shutdown_event&) = delete;
  bool was_set() const { return win::WaitForSingleObject(handle_, 0) == win::WAIT_OBJECT_0; }

 private:
  win::HANDLE handle_ = nullptr;
};

// Family names are made from the root's unique suffix: a process snapshot sees the whole machine.
class ProcessStopTest : public DepotInstallTest {
 protected:
  void SetUp() override {
    DepotInstallTest::SetUp();
    suffix_ = root_.path().filename().string().substr(3);
    for (char& c : suffix_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  void TearDown() override {
    for (const auto& name : names_) norv::util::platform::kill(name);
    for (auto& process : processes_) process->wait();
    DepotInstallTest::TearDown();
  }

  std::string family(const std::string& prefix) const { return prefix + suffix_; }

  // A peer of `family` at `path` (default: in the product's folder) that waits for its family's
  // shutdown event and then ends with 0, or that ignores it and idles for a minute.
  std::string peer(const std::string& family, bool honours_shutdown, std::optional<fs::path> path = {}) {
    const std::string file = family + ".exe";
    const auto installed = root_.install_tool(path ? *path : root_ / "Program Files/NorvCorvidaPlus" / file);
    const std::string tool = installed.filename().string();
    if (honours_shutdown)
      root_.script(tool, {{"effects", {{{"wait_event", {{"name", "Global\\" + family + "_shutdown"}}}}}}});
    else
      root_.script(tool, {{"delayMs", 60000}});
    names_.push_back(tool);
    return installed.string();
  }

  // Starts the peer at `path` and waits until it runs (its journal line is written).
  norv::platform::Process& start(const std::string& path) {
    auto& process = *processes_.emplace_back(std::make_unique<norv::platform::Process>(path));
    EXPECT_TRUE(process.spawn(false, {}));
    const auto pid = process.getProcessInformation().dwProcessId;
    EXPECT_TRUE(root_.wait_for_tool_start(pid));
    return process;
  }

  void record_families(const std::vector<std::pair<std::string, Type>>& families,
                       const std::vector<std::string>& legacy = {}) const {
    schema::Installation record;
    for (const auto& [name, type] : families) {
      auto& identifier = *record.mutable_process_control_ex()->add_process_identifiers();
      identifier.set_process_name(name);
      identifier.set_type(type);
    }
    for (const auto& name : legacy) record.mutable_process_control()->add_identifiers(name);
    save_installation(record, installation_file());
  }

  // Virtual milliseconds that stop_processes(timeout) takes.
  static win::ULONGLONG stop_ms(installer& object, std::int64_t timeout) {
    const auto before = win::GetTickCount64();
    object.stop_processes(timeout);
    return win::GetTickCount64() - before;
  }

  // The texts of the log records that hold `fragment`, in order.
  std::vector<std::string> lines(const std::string& fragment) const {
    std::vector<std::string> texts;
    for (const auto& record : log_.matching(fragment)) texts.push_back(record.text);
    return texts;
  }

  std::string suffix_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<norv::platform::Process>> processes_;
};

// The front end's name is the same for every test on this machine, so this test does not look at
// how long the wait for it took.
TEST_F(ProcessStopTest, TheLegacyListIsMigratedAndSaved) {
  const std::string other = family("legacy");
  record_families({}, {norv::paths::frontend_process_name(), other});
  const shutdown_event others_event(other);
  const auto clock = standins::clock::use_virtual();
  auto object = make_installer();
  object->stop_processes(15000);

  const schema::Installation saved = load_installation(installation_file());
  EXPECT_FALSE(saved.has_process_control());
  ASSERT_EQ(saved.process_control_ex().process_identifiers_size(), 2);
  EXPECT_EQ(saved.process_control_ex().process_identifiers(0).process_name(), "norvcorvidaplus");
  EXPECT_EQ(saved.process_control_ex().process_identifiers(0).type(),
            schema::ProcessIdentifier::KILL_USING_PROCESS_NAME);
  EXPECT_EQ(saved.process_control_ex().process_identifiers(1).process_name(), other);
  EXPECT_EQ(saved.process_control_ex().process_identifiers(1).type(),
            schema::ProcessIdentifier::KILL_USING_NORV_UTIL);
  EXPECT_TRUE(others_event.was_set());
  EXPECT_TRUE(log_.contains(
      spdlog::level::info,
      "Cannot shutdown frontend: " + norv::paths::frontend_executable_path() + " not found.\n"));

  // Once migrated, the next stop finds the same list and adds nothing.
  object->stop_processes(15000);
  EXPECT_EQ(load_installation(installation_file()).process_control_ex().process_identifiers_size(), 2);
}

TEST_F(ProcessStopTest, NothingRunningOrNothingRecordedReturnsWithoutSleeping) {
  const auto clock = standins::clock::use_virtual();
  using families = std::vector<std::pair<std::string, Type>>;
  const struct {
    const char* what;
    std::optional<families> recorded;
  } cases[] = {
      {"no record file", std::nullopt},
      {"an empty list", families{}},
      {"families that do not run", families{{family("idle"), schema::ProcessIdentifier::KILL_USING_NORV_UTIL},
                                            {family("kept"), schema::ProcessIdentifier::DONT_KILL}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.recorded) record_families(*c.recorded);
    const auto asked = lines("Shutting down and locking").size();
    auto object = make_installer();
    EXPECT_EQ(stop_ms(*object, 15000), 0u);
    EXPECT_EQ(lines("Shutting down and locking").size() - asked, c.recorded ? c.recorded->size() : 0u);
    EXPECT_TRUE(lines("Process is not shut down yet").empty());
  }
}

// The families of an installed depot: both end when asked, DONT_KILL too; nothing is killed.
TEST_F(ProcessStopTest, FamiliesThatHonourTheirShutdownEventEndByThemselves) {
  const std::string worker = family("worker");
  const std::string keeper = family("keeper");
  write_manifest(R"({"processControlEx": {"processIdentifiers": [
      {"processName": ")" +
                 worker + R"(", "type": "KILL_USING_NORV_UTIL"},
      {"processName": ")" +
                 keeper + R"(", "type": "DONT_KILL"}]}})");
  auto object = make_installer();
  ASSERT_TRUE(object->install_depot(depot(), {}, {}, false, nullptr));

  auto& worker_process = start(peer(worker, true));
  auto& keeper_process = start(peer(keeper, true));
  object->stop_processes(15000);  // real time: the peers need a moment to end
  ASSERT_TRUE(worker_process.wait());
  ASSERT_TRUE(keeper_process.wait());
  EXPECT_EQ(worker_process.getExitCode(), 0u);
  EXPECT_EQ(keeper_process.getExitCode(), 0u);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Shutting down and locking " + worker + "\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Shutting down and locking " + keeper + "\n"));
  EXPECT_TRUE(lines("Killing process").empty());
  EXPECT_TRUE(lines("Giving up").empty());
}

TEST_F(ProcessStopTest, PeersThatIgnoreTheEventAreKilledAtTheTimeOutButDontKillNever) {
  const std::string stubborn = family("stubborn");
  const std::string keeper = family("keeper");
  record_families({{stubborn, schema::ProcessIdentifier::KILL_USING_NORV_UTIL},
                   {keeper, schema::ProcessIdentifier::DONT_KILL}});
  auto& stubborn_process = start(peer(stubborn, false));
  start(peer(keeper, false));
  const shutdown_event keepers_event(keeper);
  const auto clock = standins::clock::use_virtual();
  auto object = make_installer();

  // The keeper runs on, so the wait lasts until 3000 ms after the time-out.
  EXPECT_EQ(stop_ms(*object, 15000), 18000u);
  EXPECT_TRUE(keepers_event.was_set());
  ASSERT_TRUE(stubborn_process.wait());
  EXPECT_EQ(stubborn_process.getExitCode(), 15u);
  EXPECT_TRUE(norv::util::platform::is_process_running(keeper + ".exe"));

  // The kill comes in the pass at 15000 ms, the 16th; the keeper is never killed.
  const std::string stubborn_name = stubborn + ".exe";
  const auto stubborn_lines = lines(stubborn_name);
  std::vector<std::string> up_to_the_kill;
  for (const auto& text : stubborn_lines) {
    up_to_the_kill.push_back(text);
    if (text.rfind("Killing process:", 0) == 0) break;
  }
  ASSERT_EQ(up_to_the_kill.size(), 17u);
  EXPECT_EQ(up_to_the_kill.front(), "Process is not shut down yet:  " + stubborn_name + "\n");
  EXPECT_EQ(up_to_the_kill.back(), "Killing process:  " + stubborn_name + "\n");
  EXPECT_EQ(lines("Killing process").size(), 1u);
  EXPECT_EQ(lines("Not killing process:  " + keeper + ".exe\n").size(), 1u);
  EXPECT_EQ(lines("Process is not shut down yet:  " + keeper + ".exe\n").size(), 19u);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Giving up on process:  " + keeper + ".exe\n"));
}

TEST_F(ProcessStopTest, ATimeOutOfZeroKillsInTheFirstPass) {
  const std::string stubborn = family("stubborn");
  record_families({{stubborn, schema::ProcessIdentifier::INVALID_TYPE}});
  auto& process = start(peer(stubborn, false));
  const auto clock = standins::clock::use_virtual();
  auto object = make_installer();
  EXPECT_LE(stop_ms(*object, 0), 3000u);
  ASSERT_TRUE(process.wait());
  EXPECT_EQ(process.getExitCode(), 15u);
  const auto texts = lines(stubborn + ".exe");
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Process is not shut down yet:  " + stubborn + ".exe\n");
  EXPECT_EQ(texts[1], "Killing process:  " + stubborn + ".exe\n");
}

TEST_F(ProcessStopTest, TheFrontEndIsKilledByItsFileNameWithoutAnEvent) {
  const std::string named = family("named");
  record_families({{named, schema::ProcessIdentifier::KILL_USING_PROCESS_NAME}});
  const std::string frontend = norv::paths::frontend_executable_path();
  auto& process = start(peer("norvcorvidaplus", true, fs::path(frontend)));
  const shutdown_event named_event(named);
  const auto clock = standins::clock::use_virtual();
  auto object = make_installer();

  EXPECT_EQ(stop_ms(*object, 15000), 0u);  // nothing named `named` runs
  ASSERT_TRUE(process.wait());
  EXPECT_EQ(process.getExitCode(), 15u);
  EXPECT_FALSE(named_event.was_set());

  fs::remove(frontend);
  object->stop_processes(15000);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Cannot shutdown frontend: " + frontend + " not found.\n"));
}

// The installer process a host marked as one that must not be stopped.
TEST_F(ProcessStopTest, TheMarkedInstallerIsNeitherSignalledNorWaitedForNorKilled) {
  const std::string installer_family = "norvcorvidaplus_installer";
  record_families({{installer_family, schema::ProcessIdentifier::KILL_USING_NORV_UTIL}});
  const std::string path = peer(installer_family, false);
  const shutdown_event event(installer_family);
  const auto clock = standins::clock::use_virtual();
  const struct {
    std::optional<bool> dont_kill;
    bool spared;
  } cases[] = {{true, true}, {false, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dont_kill ? (*c.dont_kill ? "marked" : "marked false") : "not marked");
    auto& process = start(path);
    install_options options;
    options.dont_kill = c.dont_kill;
    installer object(nullptr, options);
    const auto spared_lines = lines("since it is b2b").size();
    const auto elapsed = stop_ms(object, 0);
    EXPECT_EQ(event.was_set(), !c.spared);
    if (c.spared) {
      EXPECT_EQ(elapsed, 0u);
      EXPECT_TRUE(norv::util::platform::is_process_running(installer_family + ".exe"));
      EXPECT_EQ(lines("since it is b2b").size(), spared_lines + 2);
      norv::util::platform::kill(installer_family + ".exe");
    } else {
      EXPECT_EQ(lines("since it is b2b").size(), spared_lines);
    }
    ASSERT_TRUE(process.wait());
    EXPECT_EQ(process.getExitCode(), 15u);
  }
  EXPECT_TRUE(
      log_.contains(spdlog::level::info, "Prevents shutting down Installer process since it is b2b\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Prevents killing Installer process since it is b2b\n"));
}

}  // namespace
}  // namespace norv::installer::test
