// The program's entry run in-process: what it hands the install function, its records (read from
// the log file that the flags "logging_enabled" and "logging_to_file_enabled" switch on), an
// exception out of the install function, an updates endpoint that cannot be made, and a lock
// held by another instance. The updater proxy talks to no service here unless a test starts one.

#include "plugin_installer/app/program_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/feature_flags/features.h"
#include "foundation/concurrent/background_queue.h"
#include "logging/controller.h"
#include "logging/log.h"
#include "platform/paths/paths.h"
#include "plugin_installer/app/program_test_support.h"
#include "plugin_installer/app/unique_process_lock.h"
#include "plugin_installer/quillet_lib_app.h"
#include "plugin_installer/trust_vars.h"
#include "router/router.h"
#include "standins/utf.h"
#include "testing/installer_harness/standin_process.h"
#include "testing/installer_harness/status_reports.h"
#include "testing/temp_system_root.h"

namespace plugin_installer_app_testing {
namespace {

using norv::plugin_installer::entry_parts;
using norv::plugin_installer::run_program;
namespace flags = norv::util::feature_flags;

constexpr int kInstallException = static_cast<int>(0x80070507u);
constexpr int kLockNotAcquired = static_cast<int>(0x800700B7u);
constexpr int kSilentUpdateFailed = 0x40;

// A plug-in whose upgrade succeeds, or throws; it needs every upgrade and stands for no GUID.
class ScriptedPlugIn : public CPlugInBase {
 public:
  ScriptedPlugIn(std::uint32_t bit, bool throws) : throws_(throws) { m_nPlugInBit = bit; }
  int Install(bool) override { return SUCCESS; }
  int UnInstall() override { return SUCCESS; }
  bool IsThisYou(const std::wstring&) override { return false; }
  bool IsInstalled() override { return true; }
  bool NeedsTrustSettings() override { return false; }
  int IsUpgradeNeeded(const std::wstring&) override { return UPGRADE_NEEDED; }
  std::wstring GetDisplayName() override { return L"Scripted"; }
  int Upgrade(const std::wstring&, bool) override {
    if (throws_) throw std::runtime_error("the upgrade threw");
    return SUCCESS;
  }

 private:
  bool throws_;
};

class ProgramEntryTest : public testing_support::SystemRootTest {
 protected:
  // Switches flags on through the product's cached flag list, which the entry loads last.
  void switch_on(const std::vector<std::string>& names) {
    nlohmann::json list = {{"featureFlags", names}};
    std::filesystem::create_directories(norv::paths::program_data_root());
    std::ofstream(norv::paths::features_cache_path()) << list.dump();
  }
  void log_to_file(std::vector<std::string> more = {}) {
    more.push_back("logging_enabled");
    more.push_back("logging_to_file_enabled");
    switch_on(more);
  }
  // The entry's parts with `install` and an updates endpoint that declares nothing.
  static entry_parts parts_with(std::function<int(const wchar_t*)> install) {
    entry_parts parts = norv::plugin_installer::default_entry_parts();
    parts.install = std::move(install);
    return parts;
  }
  std::vector<std::string> log_lines() const { return program_log_lines(root_.path()); }
  // Index of the first line containing `text`, or -1.
  int line_of(const std::string& text) const {
    const auto lines = log_lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  int count_of(const std::string& text) const {
    const auto lines = log_lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const auto& l) { return l.find(text) != std::string::npos; }));
  }
  // A fresh application object per run, as the program's one run would have.
  static int real_install(const wchar_t* command_line) {
    CTrustVarMgr trust;
    CQuilletLibApp app(trust);
    return RunInstallPlugIns(app, command_line);
  }
};

TEST_F(ProgramEntryTest, InstallFunctionGetsTheMarkedCommandLineAndItsResultIsTheProgramsResult) {
  const struct {
    std::wstring command_line;
    std::wstring passed_on;
  } cases[] = {
      {L"", L"/priv-non-admin"},
      {L"/i 18f4ca02ad3f3a1b", L"/priv-non-admin/i 18f4ca02ad3f3a1b"},
      {L" /q", L"/priv-non-admin /q"},
  };
  for (const auto& c : cases) {
    std::wstring got;
    const int result = run_program(c.command_line, parts_with([&](const wchar_t* line) {
                                     got = line;
                                     return 0x2000;
                                   }));
    EXPECT_EQ(got, c.passed_on);
    EXPECT_EQ(result, 0x2000);
    // Everything the entry made is gone again.
    EXPECT_EQ(norv::router::router::instance(), nullptr);
    EXPECT_EQ(flags::features::instance(), nullptr);
    EXPECT_TRUE(norv::logging::Controller::GetInstance().expired());
  }
}

TEST_F(ProgramEntryTest, DefaultOptionsKeepRecordsInMemoryOnly) {
  EXPECT_EQ(run_program(L"/r", parts_with([](const wchar_t*) { return 0; })), 0);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ProgramEntryTest, FileLogShowsTheRunInOrderWithTheFinishRecordLast) {
  log_to_file();
  EXPECT_EQ(run_program(L"/x", parts_with([](const wchar_t*) {
                          NORV_LOG_INFO("install function ran\n");
                          return 2;
                        })),
            2);
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  const int lock = line_of("Unique process lock acquisition status: 0x00000000");
  const int parameters = line_of("Command line parameters = /x");
  const int running = line_of("Running plugin install function...");
  const int ran = line_of("install function ran");
  EXPECT_NE(lock, -1);
  EXPECT_LT(lock, parameters);
  EXPECT_LT(parameters, running);
  EXPECT_LT(running, ran);
  EXPECT_NE(lines.back().find("Finished executing plugin install function: 2"), std::string::npos)
      << lines.back();
  // Records carry the controller's logger name, and the one trailing line feed of each text is
  // trimmed (no empty line follows a record).
  EXPECT_NE(lines.back().find("[ControllerImplLogger:"), std::string::npos) << lines.back();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string()), 0);
}

TEST_F(ProgramEntryTest, InputTrackerFilterDropsOnlyTheBroadcastRecordsWhenSwitchedOn) {
  for (const bool filter_on : {false, true}) {
    SCOPED_TRACE(filter_on);
    testing_support::TempSystemRoot root;  // a log folder of its own
    if (filter_on)
      log_to_file({"remove_input_tracker_logging_filter"});
    else
      log_to_file();
    run_program(L"/r", parts_with([](const wchar_t*) {
                  NORV_LOG_INFO("BROADCAST /input_tracker/events keystroke");
                  NORV_LOG_INFO("/input_tracker/events mentioned");
                  return 0;
                }));
    const auto lines = program_log_lines(root.path());
    const auto has = [&](const std::string& text) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const auto& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(has("BROADCAST /input_tracker/events keystroke"), !filter_on);
    EXPECT_TRUE(has("/input_tracker/events mentioned"));
  }
}

TEST_F(ProgramEntryTest, ExceptionOutOfTheInstallFunctionIsOneRecordAndTheShutDownStillRuns) {
  const struct {
    const char* name;
    std::function<int(const wchar_t*)> install;
    const char* record;
  } cases[] = {
      {"standard", [](const wchar_t*) -> int { throw std::out_of_range("invalid string position"); },
       "The C++ exception has been occurred during plugin installation: invalid string position"},
      {"other", [](const wchar_t*) -> int { throw 7; },
       "An unexpected exception has been occurred during plugin installation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempSystemRoot root;
    log_to_file();
    EXPECT_EQ(run_program(L"/i", parts_with(c.install)), kInstallException);
    const auto lines = program_log_lines(root.path());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [&](const auto& l) { return l.find("exception has been occurred") != std::string::npos; }),
              1);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(c.record) != std::string::npos && l.find("[error]") != std::string::npos;
    }));
    EXPECT_NE(
        lines.back().find("Finished executing plugin install function: " + std::to_string(kInstallException)),
        std::string::npos);
    EXPECT_EQ(norv::router::router::instance(), nullptr);
  }
}

TEST_F(ProgramEntryTest, UpdatesEndpointThatCannotBeMadeLeavesReportsWithoutARouteAndTheRunGoesOn) {
  // The updater service is there, but without the endpoint's routes nothing is forwarded to it:
  // the reports end at once (no wait for their deadline), and the run ends as usual.
  testing_support::installer::updater_standin_process standin(root_.path());
  log_to_file();
  entry_parts parts = parts_with(real_install);
  parts.make_updates_endpoint = []() -> std::shared_ptr<norv::router::endpoint_base> {
    throw std::runtime_error("Can't create pipeline");
  };
  EXPECT_EQ(run_program(L"/test1", parts), 0);
  EXPECT_EQ(count_of("Can't create pipeline"), 1);
  EXPECT_NE(line_of("CQuilletLibApp::TestNotification()"), -1);
  EXPECT_EQ(line_of("Failed to finish the status SET request"), -1);
  EXPECT_TRUE(testing_support::installer::reports_from_journal().empty());
  EXPECT_NE(log_lines().back().find("Finished executing plugin install function: 0"), std::string::npos);
}

TEST_F(ProgramEntryTest, RealEndpointsRoutesCarryTheReportsToTheUpdaterService) {
  testing_support::installer::updater_standin_process standin(root_.path());
  EXPECT_EQ(run_program(L"/test1", parts_with(real_install)), 0);
  const auto reports = testing_support::installer::reports_from_journal();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().text, "Success");
}

// The lock held by another instance ends the run before any plug-in work, with the entry's code;
// a silent update answers as its every answer reads, 0x40 alone (nothing upgraded), and logs the
// code.
TEST_F(ProgramEntryTest, LockHeldByAnotherInstanceEndsTheRunBeforeAnyPluginWork) {
  const std::string silent_record =
      "Plug-in silent update: the run ended before every plug-in was upgraded, result = " +
      std::to_string(kLockNotAcquired);
  const struct {
    const wchar_t* command_line;
    int answer;
    bool silent_record;
  } cases[] = {
      {L"/r", kLockNotAcquired, false},
      {L"/su priv-admin", kSilentUpdateFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*standins::utf::to_utf8(c.command_line));
    testing_support::TempSystemRoot root;
    log_to_file();
    lock_holder holder(root / "holder",
                       *standins::utf::to_utf8(norv::plugin_installer::unique_process_lock_name()));
    bool installed = false;
    entry_parts parts = parts_with([&](const wchar_t*) {
      installed = true;
      return 0;
    });
    parts.lock_timeout_seconds = 0;
    parts.lock_attempts = 2;
    EXPECT_EQ(run_program(c.command_line, parts), c.answer);
    EXPECT_FALSE(installed);
    EXPECT_EQ(norv::router::router::instance(), nullptr);  // never made

    // The framework stays up, as the process would end with it; the test takes it down to read
    // the log.
    norv::logging::Controller::DestroyInstance();
    flags::features::destroy();
    norv::concurrent::dpShutdown(true);
    const auto lines = program_log_lines(root.path());
    const auto count = [&](const std::string& text) {
      return std::count_if(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("Previous instance could not finish within supplied timeout, cannot proceed"), 1);
    EXPECT_EQ(count("Trying to acquire unique process lock (iterations: 2, timeout seconds: 0)"), 1);
    EXPECT_EQ(count("Unique process lock acquisition status: 0x000005B4"), 1);
    EXPECT_EQ(count("Running plugin install function"), 0);
    EXPECT_EQ(count(silent_record), c.silent_record ? 1 : 0);
  }
}

// A run that ends before the install function answers keeps the entry's code, but a silent update
// answers as its every answer reads: a plug-in bit for each plug-in it upgraded before the end, and
// 0x40. Which request a command line makes is read as the run reads it: the first switch found.
TEST(UnfinishedRunAnswerTest, OnlyASilentUpdateAnswersItsUpgradedBitsAndTheFailureBit) {
  const struct {
    const wchar_t* install_line;
    int code;
    int upgraded_bits;
    int answer;
  } cases[] = {
      {L"/priv-non-admin/su priv-admin", kLockNotAcquired, 0, kSilentUpdateFailed},
      {L"/priv-non-admin/su", kInstallException, 0x18, 0x18 | kSilentUpdateFailed},
      {L"/priv-non-admin/p", kInstallException, 0x18, kInstallException},
      {L"/priv-non-admin/p", kLockNotAcquired, 0, kLockNotAcquired},
      {L"/priv-non-admin/su /p", kLockNotAcquired, 0, kLockNotAcquired},   // the request is /p
      {L"/priv-non-admin/k/su", kInstallException, 0, kInstallException},  // and here /k
      {L"/su", kInstallException, 0, kInstallException},  // no marker: no request is read at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*standins::utf::to_utf8(c.install_line));
    EXPECT_EQ(AnswerOfUnfinishedRun(c.install_line, c.code, c.upgraded_bits), c.answer);
  }
}

// The exception comes out of the second plug-in's upgrade, after the first was upgraded: a silent
// update answers that plug-in's bit and 0x40, and sends the code in a FAILED report; an upgrade (/p)
// answers the entry's code, as before.
TEST_F(ProgramEntryTest, AnExceptionEndsASilentUpdateWithTheBitsOfWhatItUpgradedAndTheFailureBit) {
  const struct {
    const wchar_t* command_line;
    int answer;
    bool reported;
  } cases[] = {
      {L"/su priv-admin", 0x10 | kSilentUpdateFailed, true},
      {L"/p", kInstallException, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*standins::utf::to_utf8(c.command_line));
    testing_support::TempSystemRoot root;
    testing_support::installer::updater_standin_process standin(root.path());
    CTrustVarMgr trust;
    CQuilletLibApp app(trust);
    app.m_listPlugIns = {std::make_shared<ScriptedPlugIn>(0x10, false),
                         std::make_shared<ScriptedPlugIn>(0x2, true)};
    entry_parts parts = parts_with([&](const wchar_t* line) { return RunInstallPlugIns(app, line); });
    parts.upgraded_plugin_bits = [&] { return app.m_nUpgradedBits; };
    EXPECT_EQ(run_program(c.command_line, parts), c.answer);
    const auto reports = testing_support::installer::reports_from_journal();
    const auto failed = std::count_if(reports.begin(), reports.end(), [](const auto& r) {
      return r.status == 2 && r.guid.empty() && r.operation == 3 &&
             r.text ==
                 "InstallPlugIns: the silent update ended before every plug-in was upgraded, result = " +
                     std::to_string(kInstallException);
    });
    EXPECT_EQ(failed, c.reported ? 1 : 0);
  }
}

}  // namespace
}  // namespace plugin_installer_app_testing
