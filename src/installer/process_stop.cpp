// installer::stop_processes with its two steps: the product's recorded process families are asked
// to shut down through their named events, the front end is killed by its file name, and the
// processes still running at the time-out are killed; then the step gives up three seconds later.

#include <cstdint>
#include <exception>
#include <string>

#include "foundation/filesystem/operations.h"
#include "installer/installer.h"
#include "logging/log.h"
#include "platform/kernel_objects/process_control.h"
#include "platform/paths/paths.h"
#include "platform/process_termination.h"
#include "win/timing.h"

namespace norv::installer {
namespace {

namespace schema = norv::protocol::installer;

// The installer's own family, which a host may mark as one that must not be stopped.
constexpr const char* kInstallerProcessName = "norvcorvidaplus_installer";
// How long the wait goes on after the kill before it gives up, and its poll interval.
constexpr std::int64_t kGiveUpAfterKillMs = 3000;
constexpr std::int64_t kPollMs = 1000;

}  // namespace

void installer::stop_processes(std::int64_t timeout_ms) {
  // Declared before the guard: the families kept under lockdown are released after the lock.
  process_control_list keep;
  const norv::util::writer_lock_guard guard(lock_);
  try {
    _load_installation();
    _stop_processes(/*lockdown=*/false, keep);
    _wait_and_kill_processes(timeout_ms);
  } catch (const std::exception& error) {
    // A record that cannot be saved or a path that cannot be queried: the restart goes on.
    NORV_LOG_ERROR("Failed to stop processes: %s\n", error.what());
  }
}

void installer::_stop_processes(bool lockdown, process_control_list& keep) {
  auto& record = installation_.mutable_message();
  if (record.has_process_control()) {
    const std::string frontend = norv::paths::frontend_process_name();
    for (const std::string& name : record.process_control().identifiers()) {
      auto& identifier = *record.mutable_process_control_ex()->add_process_identifiers();
      identifier.set_process_name(name);
      identifier.set_type(name == frontend ? schema::ProcessIdentifier::KILL_USING_PROCESS_NAME
                                           : schema::ProcessIdentifier::KILL_USING_NORV_UTIL);
    }
    record.clear_process_control();
    _save_installation();
  }

  const bool keep_installer = options_.dont_kill.value_or(false);
  for (const auto& identifier : record.process_control_ex().process_identifiers()) {
    NORV_LOG_INFO("Shutting down and locking %s\n", identifier.process_name().c_str());
    if (identifier.type() == schema::ProcessIdentifier::KILL_USING_PROCESS_NAME) {
      const std::string frontend = norv::paths::frontend_executable_path();
      if (norv::filesystem::exists(frontend))
        norv::util::platform::kill(norv::filesystem::path(frontend).filename().string());
      else
        NORV_LOG_INFO("Cannot shutdown frontend: %s not found.\n", frontend.c_str());
      continue;
    }
    if (keep_installer && identifier.process_name() == kInstallerProcessName) {
      NORV_LOG_INFO("Prevents shutting down Installer process since it is b2b\n");
      continue;
    }
    auto control = norv::util::process_control::create(identifier.process_name());
    if (lockdown) {
      control->lockdown();
      control->shutdown();
      keep.push_back(std::move(control));
    } else {
      control->shutdown();
    }
  }
}

void installer::_wait_and_kill_processes(std::int64_t timeout_ms) {
  const auto& identifiers = installation_.message().process_control_ex().process_identifiers();
  if (identifiers.empty()) return;
  const bool keep_installer = options_.dont_kill.value_or(false);
  bool killed = false;
  for (std::int64_t elapsed = 0;; elapsed += kPollMs) {
    const bool kill_now = elapsed >= timeout_ms && !killed;
    killed = killed || kill_now;
    const bool giving_up = elapsed >= timeout_ms + kGiveUpAfterKillMs;
    bool running = false;
    for (const auto& identifier : identifiers) {
      if (keep_installer && identifier.process_name() == kInstallerProcessName) {
        NORV_LOG_INFO("Prevents killing Installer process since it is b2b\n");
        continue;
      }
      const std::string name = identifier.process_name() + ".exe";
      if (!norv::util::platform::is_process_running(name)) continue;
      NORV_LOG_INFO("Process is not shut down yet:  %s\n", name.c_str());
      running = true;
      if (kill_now) {
        // A family that must not be killed was asked to shut down; it is waited for, never ended.
        if (identifier.type() == schema::ProcessIdentifier::DONT_KILL) {
          NORV_LOG_INFO("Not killing process:  %s\n", name.c_str());
        } else {
          NORV_LOG_INFO("Killing process:  %s\n", name.c_str());
          norv::util::platform::kill(name);
        }
      }
      if (giving_up) NORV_LOG_INFO("Giving up on process:  %s\n", name.c_str());
    }
    if (!running || giving_up) return;
    win::Sleep(static_cast<win::DWORD>(kPollMs));
  }
}

}  // namespace norv::installer
