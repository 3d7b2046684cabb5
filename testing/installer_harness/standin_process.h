#pragma once
// The program `updater-standin` serving the updater pipe as the product's updater service would,
// run the way the installed service runs: a copy signed by the product's publisher under the test
// CA (which the system root is made to trust), started as a separate process. It answers every
// request by echo (or as `script` says, standins/updater_script.h) and journals each envelope in
// .system/journal/updater.jsonl of the system root, where status_reports.h reads the reports.
//
// Construct on the test's main thread with the system root in place (NORV_SYSTEM_ROOT is what the
// child reads); the destructor ends the process. Used by in-process runs and by tests that start
// the installer program itself.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "win/processes.h"

namespace testing_support::installer {

class updater_standin_process {
 public:
  // Copies and signs the program into <root>/Program Files/Norrvale/updater-standin, starts it
  // with `script` (the pipe and the ready file are added) and waits until it listens. Throws
  // std::runtime_error when it cannot be started or does not get ready.
  explicit updater_standin_process(const std::filesystem::path& root, nlohmann::json script = nlohmann::json::object());
  ~updater_standin_process();
  updater_standin_process(const updater_standin_process&) = delete;
  updater_standin_process& operator=(const updater_standin_process&) = delete;

 private:
  void stop();

  win::PROCESS_INFORMATION process_{};
};

}  // namespace testing_support::installer
