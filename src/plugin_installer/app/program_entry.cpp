/*
 * Runs one plug-in installation from start to end and turns its outcome into the program's result.
 * wWinMain passes the command line and the default parts to run_program, which puts the marker
 * before the text, brings up the shared services, takes the lock and calls the install function
 * through run_install. Work that can be replaced comes in through entry_parts, while the router,
 * flag store and logging controller are process-wide and are reached through their static
 * functions.
 */
#include "plugin_installer/app/program_entry.h"

#include <cstdint>
#include <exception>

#include "config/application/logging_options.h"
#include "config/feature_flags/features.h"
#include "config/feature_flags/loaders.h"
#include "foundation/concurrent/background_queue.h"
#include "logging/configuration.h"
#include "logging/controller.h"
#include "logging/log.h"
#include "platform/paths/paths.h"
#include "plugin_installer/app/unique_process_lock.h"
#include "plugin_installer/quillet_lib_app.h"
#include "plugin_installer/result_codes.h"
#include "router/endpoint_updater_proxy.h"
#include "router/router.h"
#include "updates/updates_endpoint.h"

namespace norv::plugin_installer {
namespace {

using norv::logging::Controller;
namespace flags = norv::util::feature_flags;

constexpr const char* kProgramName = "plugin_installer";
constexpr std::uint32_t kPlainController = 1;
constexpr int kLockNotAcquired = PlugInResultCodes::LOCK_NOT_ACQUIRED;
constexpr int kInstallException = PlugInResultCodes::INSTALL_EXCEPTION;

void load_feature_flags() {
  if (flags::features::instance() == nullptr) flags::features::create_if_absent();
  flags::list_loader("norv_features.cfg").load();
  // Loaded last, so the cached list wins over the list files.
  flags::json_loader().load(norv::paths::features_cache_path());
}

// Needs the flags loaded first: the logging options and the filters depend on them, for example
// "logging_to_file_enabled".
void start_logging() {
  norv::logging::Configuration configuration(kProgramName, norv::paths::product_name(),
                                             norv::configuration::application::get_logging_options(), "", "",
                                             {}, 2, norv::logging::DefaultLogPattern);
  configuration.AddFilters(norv::configuration::application::make_log_filters());
  Controller::CreateInstance(kPlainController, configuration);
}

// The router and the updater proxy that carries the "/updates/" routes to the updater service.
// An endpoint that cannot be made leaves the proxy without routes; the run goes on.
void start_router(const entry_parts& parts) {
  auto& router = norv::router::router::instance() != nullptr ? *norv::router::router::instance()
                                                             : norv::router::router::create(kProgramName);
  auto proxy = router.make_endpoint_updater_proxy(norv::paths::updater_file_prefix());
  try {
    // Making the endpoint and attaching it share one try block, so a throw from either is logged
    // and start-up continues.
    proxy->attach(parts.make_updates_endpoint());
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("Failed to create the updates endpoint, status reports cannot be delivered: %s\n",
                   e.what());
  } catch (...) {
    NORV_LOG_ERROR("Failed to create the updates endpoint, status reports cannot be delivered\n");
  }
  // Registered even when it has no routes, and before perform_startup.
  norv::router::register_endpoint(std::move(proxy));
  router.perform_startup();
}

int run_install(const entry_parts& parts, const std::wstring& command_line) {
  NORV_LOG_INFO("Running plugin install function...\n");
  try {
    return parts.install(command_line.c_str());
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("The C++ exception has been occurred during plugin installation: %s\n", e.what());
  } catch (...) {
    NORV_LOG_ERROR("An unexpected exception has been occurred during plugin installation\n");
  }
  // Reached only after an exception. The bits are read now, so they include upgrades finished
  // before the throw: with 0x10 done, a "/su" run answers 0x10 | 0x40 = 0x50, while "/p" answers
  // 0x80070507.
  return AnswerOfUnfinishedRun(command_line.c_str(), kInstallException, parts.upgraded_plugin_bits());
}

}  // namespace

entry_parts default_entry_parts() {
  entry_parts parts;
  parts.install = InstallPlugIns;
  // The application object is looked up when the bits are asked for, not when the parts are built.
  parts.upgraded_plugin_bits = [] { return TheQuilletLibApp().m_nUpgradedBits; };
  parts.make_updates_endpoint = [] { return norv::updates::create_updates_endpoint(nullptr); };
  return parts;
}

std::wstring install_command_line(const std::wstring& command_line) {
  // "/i 18f4" becomes "/priv-non-admin/i 18f4", and an empty line becomes the marker alone.
  // Without the marker AnswerOfUnfinishedRun reads no request, so even "/su" would get the plain
  // code.
  return std::wstring(L"/") + L"priv-non-admin" + command_line;
}

int run_program(const std::wstring& command_line, const entry_parts& parts) {
  NORV_LOG_INFO("Initializing background queue");
  norv::concurrent::dpStartup();
  load_feature_flags();
  start_logging();
  const std::wstring install_line = install_command_line(command_line);

  // With the default parts this can wait about 6 * 10 = 60 seconds before giving up.
  if (!acquire_unique_process_lock(unique_process_lock_name(), parts.lock_timeout_seconds,
                                   parts.lock_attempts)) {
    // The framework stays up: the process ends with it.
    NORV_LOG_ERROR("Previous instance could not finish within supplied timeout, cannot proceed\n");
    // No plug-in has been touched yet, hence 0 bits: "/su priv-admin" answers 0x40 and "/r"
    // answers 0x800700B7.
    return AnswerOfUnfinishedRun(install_line.c_str(), kLockNotAcquired, 0);
  }

  start_router(parts);
  NORV_LOG_INFO("Command line parameters = %ls\n", command_line.c_str());
  const int result = run_install(parts, install_line);

  norv::router::router::instance()->perform_shutdown();
  norv::router::router::destroy();
  flags::features::destroy();
  NORV_LOG_INFO("Shutting down background queue");
  norv::concurrent::dpShutdown(true);
  NORV_LOG_INFO("Finished executing plugin install function: %d\n", result);
  // Logging goes down last, so that the finish record above still reaches the log.
  Controller::DestroyInstance();
  return result;
}

}  // namespace norv::plugin_installer

// A null command line is read as empty text.
int wWinMain(void* /*instance*/, void* /*previous_instance*/, wchar_t* command_line, int /*show_command*/) {
  return norv::plugin_installer::run_program(command_line != nullptr ? command_line : L"",
                                             norv::plugin_installer::default_entry_parts());
}
