#pragma once
// Test support for whole plug-in installer runs: a fixture machine in a fresh system root, the
// updater-service stand-in as a signed process, the framework the program's entry brings up, and
// one run of a fresh application object, with its log and the reports the stand-in received.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin_installer/quillet_lib_app.h"
#include "plugin_installer/trust_vars.h"
#include "standins/clock.h"
#include "testing/installer_harness/fixture_machine.h"
#include "testing/installer_harness/framework.h"
#include "testing/installer_harness/standin_process.h"
#include "testing/installer_harness/status_reports.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace plugin_installer_testing {

namespace installer = testing_support::installer;

// How a run is made: as whom, on which clock, with which reports' destination.
struct run_settings {
  std::string identity = "alice";  // alice runs interactively; "SYSTEM" as a service; "bob" unelevated
  // The virtual clock makes the clean-up's pause and the launch polls take no time, but a tool
  // that runs through a polled launch may then be left running: runs whose result depends on such
  // a tool's exit code take the real clock.
  bool real_clock = false;
  installer::reports_to destination = installer::reports_to::updater_pipe;
  bool start_standin = true;
  // Changes to the prepared machine that its description does not cover.
  std::function<void(const testing_support::TempSystemRoot&)> arrange{};
};

class InstallRunTest : public testing_support::SystemRootTest {
 protected:
  // Prepares the machine, starts the stand-in (unless told not to) and the framework, and runs
  // `command_line` on a fresh application object. The log is in log_, the reports in reports_.
  int run(const installer::machine& state, const std::wstring& command_line, const run_settings& settings = {}) {
    installer::prepare_machine(root_, state);
    if (settings.arrange) settings.arrange(root_);
    if (settings.start_standin && settings.destination == installer::reports_to::updater_pipe)
      standin_ = std::make_unique<installer::updater_standin_process>(root_.path());
    if (settings.identity != "alice") root_.run_as(settings.identity);
    std::unique_ptr<standins::clock::virtual_time> clock;
    if (!settings.real_clock) clock = std::make_unique<standins::clock::virtual_time>();
    int result = 0;
    {
      installer::framework_options options;
      options.destination = settings.destination;
      installer::installer_framework framework(options);
      CTrustVarMgr trust;
      CQuilletLibApp app(trust);
      log_ = std::make_unique<testing_support::LogCapture>();
      result = RunInstallPlugIns(app, command_line.c_str());
      if (framework.recorder() != nullptr) recorded_ = framework.recorder()->reports();
    }
    reports_ = installer::reports_from_journal();
    return result;
  }

  // Index of the first record that begins with `prefix`, or -1.
  int first_record(const std::string& prefix) const {
    const auto records = log_->records();
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].text.rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  int count_records(const std::string& prefix) const {
    int count = 0;
    for (const auto& record : log_->records())
      if (record.text.rfind(prefix, 0) == 0) ++count;
    return count;
  }

  // The final report of a run whose switch is /p (UPDATE) or any other (INSTALL).
  static installer::status_report final_report(int operation) {
    return {.guid = "", .status = 3, .text = "Success", .operation = operation, .key_path = "", .key_type = 0,
            .has_key = true};
  }

  std::unique_ptr<installer::updater_standin_process> standin_;
  std::unique_ptr<testing_support::LogCapture> log_;
  std::vector<installer::status_report> reports_;
  std::vector<installer::status_report> recorded_;
};

}  // namespace plugin_installer_testing
