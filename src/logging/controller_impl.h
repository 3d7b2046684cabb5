#pragma once
// ControllerImpl: builds spdlog's default logger "ControllerImplLogger" and its sinks from a
// Configuration and two run-time switches (user logging, in-memory logging), keeps the in-memory
// history across rebuilds, writes it to a file on request, and archives and deletes log files.
//
// Sinks by switch (u = user logging, m = in-memory logging):
//   rotating log file (10 MiB, 3 kept; filtered when the configuration has filters):
//     u, or LoggingEnabled and LogToFile; also given to the shared named loggers
//   standard error, debugger output (and standard output for the shared loggers):
//     (u or LoggingEnabled) and LogToConsole
//   ring buffer of the configuration's capacity: m, or InMemoryLogs
//
// Threads: every public operation may be called from any thread. The writer side of the lock
// guards the switches and every rebuild of the sinks; the reader side the queries, archives and
// dumps. The log call never takes this lock, so the operations may log while they hold it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "foundation/threading/rw_lock.h"
#include "logging/configuration.h"
#include "logging/controller_impl_interface.h"

namespace norv::logging {

inline constexpr char kControllerLoggerName[] = "ControllerImplLogger";
inline constexpr std::size_t kLogFileMaxSize = 10 * 1024 * 1024;
inline constexpr std::size_t kLogFileMaxFiles = 3;

class ControllerImpl : public ControllerImplInterface, public utils::threading::RWLock {
 public:
  // `stderr_level_selector`: level of the standard-error sink without LoggingEnabled (0 info,
  // 1 warn, 2 error, any other value info).
  ControllerImpl(const Configuration& configuration, std::uint32_t stderr_level_selector);
  ~ControllerImpl() override;

  void EnableUserLogging() override;
  void DisableUserLogging() override;
  void EnableInMemoryLogging() override;
  void DisableInMemoryLogging() override;
  void Initialize() override;
  bool SaveUserLogs(const std::string& archive_path, const std::vector<std::string>& extra_folders) override;
  bool SaveInMemoryLogs(const std::string& file_path) override;
  bool IsUserLoggingEnabled() override;
  bool IsInMemoryLoggingEnabled() override;
  bool IsLoggingEnabled() override;
  std::vector<norv::filesystem::path> GetLogFolders() override;
  bool _GetSavedState() override;
  void _GetSavedStateInner() override {}
  void _SaveState() override {}
  void _StartUserLogging() override;
  void Shutdown() override;
  void DeleteLogs(const std::vector<std::string>& extra_folders) override;

 protected:
  bool HasOption(std::uint32_t option) const { return (configuration_.GetOptions() & option) != 0; }
  // Rebuilds the default logger and its sinks; the caller holds the writer lock.
  void _SetupLogging();
  // The unlocked forms of GetLogFolders and DeleteLogs, for callers that hold the lock.
  std::vector<norv::filesystem::path> LogFoldersLocked() const;
  void DeleteLogsLocked(const std::vector<std::string>& extra_folders) const;
  // Whether the switches ask for the log file sink; the caller holds the lock.
  bool WritesLogFile() const;

  const Configuration configuration_;
  bool user_logging_ = false;
  bool in_memory_logging_ = false;
  const std::uint32_t stderr_level_selector_;

 private:
  // The sink factories (controller_sinks.cpp); each adds its sinks to `logger` and, where the
  // table above says so, to the shared named loggers.
  void _CreateLogFileSinks(const std::shared_ptr<spdlog::logger>& logger);
  void _CreateConsoleSinks(const std::shared_ptr<spdlog::logger>& logger);
  void _CreateRingBufferSink(const std::shared_ptr<spdlog::logger>& logger);
};

// The shared named loggers ("router", "provider_applications"), created when missing.
std::vector<std::shared_ptr<spdlog::logger>> SharedLoggers();

}  // namespace norv::logging
