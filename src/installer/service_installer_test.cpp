// The service installer against the stand-in Service Control Manager: what a created service
// looks like and who may start it, how creation meets an existing or stopping service, and how a
// start follows the status records a service reports, with every poll on the virtual clock.

#include "installer/service_installer.h"

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/command_line_text.h"
#include "standins/clock.h"
#include "standins/services.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"
#include "win/last_error.h"
#include "win/timing.h"

namespace norv::windows::test {
namespace {

namespace services = standins::services;
using standins::services::status_record;
using testing_support::LogCapture;

constexpr auto kInfo = spdlog::level::info;
constexpr auto kError = spdlog::level::err;

// The texts of the captured records, in order.
std::vector<std::string> texts(const LogCapture& log) {
  std::vector<std::string> all;
  for (const auto& record : log.records()) all.push_back(record.text);
  return all;
}

// Compares whole texts, so the trailing newline has to be part of `text`.
std::size_t count(const LogCapture& log, const std::string& text) {
  const auto all = texts(log);
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
}

// Gives each test its own system root and a virtual clock, so service records do not carry over
// and the sleeps of the polling loops can be measured to the millisecond.
class ServiceInstaller : public testing_support::SystemRootTest {
 protected:
  // Runs before the members and the base class are torn down, so the service records can still be
  // read. The test for process id 0 matters: a service without a process records 0, and kill with
  // 0 would signal the test's own process group.
  ~ServiceInstaller() override {
    // Started services run detached: end their processes so no test leaves one behind.
    for (const auto* name : {"NorvSvc", "NorvDrv"})
      if (const auto record = services::read_record(name); record && record->process_id != 0)
        ::kill(static_cast<pid_t>(record->process_id), SIGKILL);
  }

  // A service program that runs until it is killed.
  std::string idle_program() {
    const auto path = root_.install_tool("Program Files/Norrvale/norv_agent.exe");
    root_.script("norv_agent.exe",
                 nlohmann::json::parse(R"({"effects": [{"wait_event": {"name": "Global\\never_set"}}]})"));
    return path.string();
  }

  // Produces the text form of the command line, in which the boundaries between arguments are
  // lost; tests that care about them pass `argv` as well.
  static std::string binary_path(const std::string& program, const std::vector<std::string>& arguments) {
    norv::protocol::installer::CommandLine command;
    command.set_executable(program);
    for (const auto& argument : arguments) command.add_arguments(argument);
    return norv::installer::command_line_string(command);
  }

  // Virtual milliseconds that `body` takes.
  template <typename Body>
  static win::ULONGLONG elapsed_ms(Body body) {
    // Both readings come from the virtual clock, so the difference is the sum of the sleeps in
    // `body` and does not depend on the speed of the machine.
    const auto before = win::GetTickCount64();
    body();
    return win::GetTickCount64() - before;
  }

  // Held as a member so that virtual time is in force for the whole test, set-up included.
  standins::clock::virtual_time clock_ = standins::clock::use_virtual();
};

// The program is quoted even when its path has no blank, while arguments are joined bare with
// single blanks.
TEST(ServiceCommandLine, TheExecutableIsQuotedAndTheArgumentsFollowAsWritten) {
  norv::protocol::installer::CommandLine command;
  command.set_executable("D:\\P\\svc.exe");
  EXPECT_EQ(norv::installer::command_line_string(command), "\"D:\\P\\svc.exe\"");
  command.add_arguments("--service");
  command.add_arguments("-v");
  EXPECT_EQ(norv::installer::command_line_string(command), "\"D:\\P\\svc.exe\" --service -v");
}

TEST_F(ServiceInstaller, ACreatedServiceStartsAutomaticallyRestartsAndAnyUserMayStartIt) {
  const auto program = idle_program();
  // The expected types are the Windows values: 0x10 for a service with its own process, 0x1 for a
  // kernel driver.
  struct Case {
    const char* name;
    bool kernel_driver;
    std::uint32_t type;
  } cases[] = {{"NorvSvc", false, 0x10}, {"NorvDrv", true, 0x1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> arguments = {"--name", "two words"};
    const auto path = binary_path(program, arguments);
    // The first element is the program itself, as in a C argument vector. The blank in "two words"
    // survives only here; in `path` it looks like a separator between two arguments.
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    {
      LogCapture log;
      install_service(c.name, "Norrvale Service", path, c.kernel_driver, argv);
      // No service of that name: straight to the creation.
      EXPECT_EQ(texts(log),
                (std::vector<std::string>{
                    std::string("Creating service ") + c.name + " with path " + path +
                        " and display Norrvale Service\n",
                    std::string(c.name) + " is installed.\n",
                    std::string(c.name) + " is set to automatically restart after 5000 milliseconds.\n"}));
    }
    const auto record = services::read_record(c.name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, c.type);
    // 2 is automatic start, and 1 in the next check is normal error control.
    EXPECT_EQ(record->start, 2u);
    EXPECT_EQ(record->error_control, 1u);
    EXPECT_EQ(record->image_path, "\"" + program + "\" --name two words");
    EXPECT_EQ(record->display_name, "Norrvale Service");
    ASSERT_TRUE(record->failure);
    // The infinite reset period, stored as the largest 32-bit value. Action type 1 below is a
    // service restart.
    EXPECT_EQ(record->failure->reset_period, 0xFFFFFFFFu);
    ASSERT_EQ(record->failure->actions.size(), 1u);
    EXPECT_EQ(record->failure->actions[0].type, 1u);
    EXPECT_EQ(record->failure->actions[0].delay, 5000u);
    // Everyone may start it; nothing else in the DACL changed.
    EXPECT_EQ(
        record->dacl,
        "D:(A;;0x1f01ff;;;S-1-5-18)(A;;0x1f01ff;;;S-1-5-32-544)(A;;0x2008d;;;S-1-5-11)(A;;0x10;;;S-1-1-0)");

    // Starting as a standard user shows that the new entry takes effect: the 0x2008d that
    // authenticated users already had includes querying the status (0x4) but not starting (0x10),
    // so the right to start comes from the Everyone entry.
    root_.run_as("bob");
    {
      LogCapture log;
      start_service(c.name);
      EXPECT_EQ(texts(log),
                (std::vector<std::string>{"Service start pending...\n", "Service started successfully.\n"}));
    }
    // The next round installs again, and bob may not open the manager with the right to create.
    root_.run_as("alice");
  }
  // The service process got its arguments one by one, "two words" whole.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !root_.journal("norv_agent.exe").empty(); }));
  // Both services were installed with the same program and started, yet one entry is expected: the
  // driver's start does not run it as a process.
  const auto journal = root_.journal("norv_agent.exe");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["argv"], nlohmann::json({"--name", "two words"}));
  EXPECT_EQ(journal[0]["identity"], "SYSTEM");
}

TEST_F(ServiceInstaller, AFailedStepOfTheAccessEntryLeavesTheDaclAsItWas) {
  install_service("NorvDrv", "Norrvale Driver", "\"norv.sys\"", true);
  const auto dacl = services::read_record("NorvDrv")->dacl;
  // Each row gets one step further than the one before. Without READ_CONTROL the size query is
  // refused with error 5; with both rights the DACL is read but the SID text is rejected with
  // 0x57; without WRITE_DAC everything succeeds up to the final write, which is refused with error
  // 5.
  struct Case {
    win::DWORD access;
    std::wstring sid;
    std::string line;
  } cases[] = {
      {win::WRITE_DAC, L"S-1-5-32-545", "QueryServiceObjectSecurity failed w/err 0x00000005\n"},
      {win::READ_CONTROL | win::WRITE_DAC, L"not a SID", "ConvertStringSidToSid failed w/err 0x00000057\n"},
      {win::READ_CONTROL, L"S-1-5-32-545", "SetServiceObjectSecurity failed w/err 0x00000005\n"},
  };
  win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    win::SC_HANDLE service = win::OpenServiceW(manager, L"NorvDrv", c.access);
    ASSERT_NE(service, nullptr);
    // Capturing begins after the handle is open, so the single expected line can come only from
    // the call under test.
    LogCapture log;
    add_permissions_to_service(service, c.sid, win::SERVICE_START);
    EXPECT_EQ(texts(log), std::vector<std::string>{c.line});
    EXPECT_TRUE(log.contains(kError, c.line));
    EXPECT_EQ(services::read_record("NorvDrv")->dacl, dacl);
    win::CloseServiceHandle(service);
  }
  win::CloseServiceHandle(manager);
}

TEST_F(ServiceInstaller, AnExistingServiceIsLeftAsItIs) {
  install_service("NorvDrv", "First", "\"norv.sys\"", true);
  // 0x431 is 1073, the error for a service that already exists. The running row has to come last,
  // because nothing stops the service again after it.
  struct Case {
    const char* label;
    bool running;
    std::vector<std::string> expected;
  } cases[] = {
      {"stopped", false, {"CreateService failed w/err 0x00000431\n"}},
      {"running", true, {"Service NorvDrv is running\n", "CreateService failed w/err 0x00000431\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Started before the capture exists, so the lines of the start do not mix with those of the
    // installation.
    if (c.running) start_service("NorvDrv");
    LogCapture log;
    // Name aside, display name, path and type all differ from the first installation, so a record
    // that had been overwritten would show it.
    install_service("NorvDrv", "Second", "\"other.sys\"", false);
    auto all = texts(log);
    // Guards `front` and `erase`, which are undefined on an empty vector.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "Creating service NorvDrv with path \"other.sys\" and display Second\n");
    all.erase(all.begin());
    EXPECT_EQ(all, c.expected);
    EXPECT_TRUE(log.contains(kError, "CreateService failed w/err 0x00000431\n"));
    const auto record = services::read_record("NorvDrv");
    EXPECT_EQ(record->display_name, "First");
    EXPECT_EQ(record->type, 1u);
  }
}

TEST_F(ServiceInstaller, AStandardUserCreatesNothing) {
  root_.run_as("bob");
  LogCapture log;
  // The refusal comes when the manager is opened, so even the "Creating service" line is absent.
  install_service("NorvSvc", "Norrvale Service", "\"svc.exe\"", false);
  EXPECT_EQ(texts(log), std::vector<std::string>{"OpenSCManager failed w/err 0x00000005\n"});
  EXPECT_TRUE(log.contains(kError, "OpenSCManager failed w/err 0x00000005\n"));
  EXPECT_FALSE(services::read_record("NorvSvc"));
}

TEST_F(ServiceInstaller, CreationWaitsForAStoppingServiceUpTo30Seconds) {
  constexpr std::uint32_t SP = 3, STOPPED = 1;
  // Each query consumes one record. The timeout needs 32 of them, one for the first query and one
  // for each of 31 polls, so 40 keep the script from running out first.
  std::vector<status_record> never_stops;
  // The check point keeps moving: progress does not extend the 30000 ms.
  for (std::uint32_t check_point = 1; check_point <= 40; ++check_point)
    never_stops.push_back({SP, check_point, 5000});
  // A wait hint of 5000 gives 500 ms, raised to the 1000 ms minimum, so each pending line stands
  // for one second. "Removed" sees two pending records and then the stop: 2000 ms. "Stuck" is
  // still within the limit at exactly 30000 ms, so it takes a 31st poll and ends at 31000.
  struct Case {
    std::string name;
    std::vector<status_record> script;
    std::size_t pending_lines;
    win::ULONGLONG elapsed;
    const char* outcome;  // the line that ends the wait
    bool created;
  } cases[] = {
      // A service marked for deletion: once it has stopped it is gone and the name is free.
      {"Removed",
       {{SP, 1, 5000}, {SP, 2, 5000}, {STOPPED, 0, 0, 0, true}},
       2,
       2000,
       "Service stopped successfully.\n",
       true},
      {"Stuck", never_stops, 31, 31000, "Service stop timed out.\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is written only after this first installation, so that just the second one meets
    // a stopping service.
    install_service(c.name, "Old", "\"old.sys\"", true);
    services::write_status_script(c.name, c.script);
    LogCapture log;
    const auto ms = elapsed_ms([&] { install_service(c.name, "New", "\"new.sys\"", true); });
    EXPECT_EQ(ms, c.elapsed);
    EXPECT_EQ(count(log, "Service " + c.name + " stop pending...\n"), c.pending_lines);
    EXPECT_TRUE(log.contains(c.created ? kInfo : kError, c.outcome));
    EXPECT_EQ(log.contains(kInfo, c.name + " is installed.\n"), c.created);
    // The display name tells which installation the record comes from: after the timeout the old
    // service still holds the name and the creation fails.
    EXPECT_EQ(services::read_record(c.name)->display_name, c.created ? "New" : "Old");
    // Whatever the wait ended with, creation was tried once.
    EXPECT_EQ(log.matching("is installed.").size() + log.matching("CreateService failed").size(), 1u);
  }
}

TEST_F(ServiceInstaller, AStartFollowsTheReportedStatesOnTheVirtualClock) {
  constexpr std::uint32_t STOPPED = 1, START = 2, SP = 3, RUNNING = 4;
  const std::vector<std::string> started = {"Service start pending...\n", "Service started successfully.\n"};
  // Each query takes the next record and the last one goes on being reported, so a script ending
  // in a pending state never gets anywhere. Traced for "wait hint 200000": the first query sees it
  // stopped, the query after the start sees check point 1, then two polls follow at 10000 ms each,
  // since a tenth of the hint, 20000, is cut to the maximum. In "never running" the hint of 3000
  // is not exceeded at the third poll, only at the fourth: 4000 ms.
  struct Case {
    const char* label;
    std::vector<status_record> script;
    win::ULONGLONG elapsed;
    std::vector<std::string> lines;
  } cases[] = {
      // Two polls of a start in progress: one tenth of the wait hint, within 1 s and 10 s.
      {"wait hint 0", {{STOPPED}, {START, 1, 0}, {START, 2, 0}, {RUNNING}}, 2000, started},
      {"wait hint 5000", {{STOPPED}, {START, 1, 5000}, {START, 2, 5000}, {RUNNING}}, 2000, started},
      {"wait hint 200000", {{STOPPED}, {START, 1, 200000}, {START, 2, 200000}, {RUNNING}}, 20000, started},
      {"already running", {{RUNNING}}, 0, {"Cannot start the service because it is already running\n"}},
      {"a stop in progress is waited out",
       {{SP, 1, 5000}, {SP, 2, 5000}, {STOPPED}, {START, 1, 5000}, {RUNNING}},
       3000,
       started},
      // Without progress the stop is given up once more than the wait hint has passed.
      {"a stop without progress", {{SP, 1, 5000}}, 6000, {"Timeout waiting for service to stop\n"}},
      {"never running",
       {{STOPPED}, {START, 1, 3000}},
       4000,
       {"Service start pending...\n",
        "Service not started. \nCurrent State: 2\nExit Code: 0\nCheck Point: 1\nWait Hint: 3000\n"}},
      {"stopped again",
       {{STOPPED}, {START, 1, 0}, {STOPPED, 0, 0, 1067}},
       1000,
       {"Service start pending...\n",
        "Service not started. \nCurrent State: 1\nExit Code: 1067\nCheck Point: 0\nWait Hint: 0\n"}},
  };
  // A driver needs no program on disk to be started, so the rows are decided by the scripted
  // records alone.
  install_service("NorvDrv", "Norrvale Driver", "\"norv.sys\"", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new script replaces the state the previous row ended in; without it a row following a
    // successful start would be refused as already running.
    services::write_status_script("NorvDrv", c.script);
    LogCapture log;
    EXPECT_EQ(elapsed_ms([] { start_service("NorvDrv"); }), c.elapsed);
    EXPECT_EQ(texts(log), c.lines);
    // The closing line carries the verdict: info level for a service that runs, error level for
    // the other outcomes.
    const auto& last = c.lines.back();
    EXPECT_TRUE(log.contains(last == "Service started successfully.\n" ? kInfo : kError, last));
  }
}

TEST_F(ServiceInstaller, AServiceThatCannotBeOpenedOrStartedIsReported) {
  // Creation only records the path without checking that the program exists, so the fault shows up
  // at the start.
  install_service("NorvSvc", "Norrvale Service", "\"C:\\Program Files\\Norrvale\\missing.exe\"", false);
  // The two formats differ: opening logs the error in hexadecimal, where 0x424 is 1060 (no such
  // service), and starting logs it in decimal, where 2 is file not found.
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"Missing", "Failed to open the service \"Missing\" handle: 0x00000424\n"},
      {"NorvSvc", "StartService failed (2)\n"},  // its program does not exist
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    start_service(c.name);
    EXPECT_EQ(texts(log), std::vector<std::string>{c.line});
    EXPECT_TRUE(log.contains(kError, c.line));
  }
  // A failed start must not leave a process id behind; the fixture's destructor would send a kill
  // signal to it.
  EXPECT_EQ(services::read_record("NorvSvc")->process_id, 0u);
}

}  // namespace
}  // namespace norv::windows::test
