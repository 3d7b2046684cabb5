/*
 * Builds spdlog's default logger from the configuration and two run-time switches, and rebuilds it
 * when a switch changes what is needed. Initialize reads the saved state first, then _SetupLogging
 * turns switches and options into sinks; the enable and disable calls flip a switch and go through
 * the same rebuild. Archiving, deleting and dumping work under the reader lock on what those sinks
 * have produced. The hooks for saved state and for the start of user logging are virtual, so a
 * derived class can add a time limit without changing this sequence.
 */
#include "logging/controller_impl.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <spdlog/spdlog.h>

#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "logging/logging_helper.h"
#include "logging/sinks/filtered_log_sink.h"
#include "logging/sinks/record_ring_sink.h"

namespace norv::logging {
namespace {

namespace fs = norv::filesystem;

// Looks only at the logger's direct sinks and returns nullptr when there is no logger or no ring
// among them, so callers must test the result.
std::shared_ptr<RecordRingSink> FirstRingBuffer(const std::shared_ptr<spdlog::logger>& logger) {
  if (!logger) return nullptr;
  for (const auto& sink : logger->sinks()) {
    if (auto ring = std::dynamic_pointer_cast<RecordRingSink>(sink)) return ring;
  }
  return nullptr;
}

// An unknown value falls back to info, the lowest of the three levels, which flushes more often
// rather than less.
spdlog::level::level_enum FlushLevel(std::int32_t configured) {
  switch (configured) {
    case 1:
      return spdlog::level::warn;
    case 2:
      return spdlog::level::err;
    default:
      return spdlog::level::info;
  }
}

}  // namespace

ControllerImpl::ControllerImpl(const Configuration& configuration, std::uint32_t stderr_level_selector)
    : configuration_(configuration), stderr_level_selector_(stderr_level_selector) {}

// In a destructor the virtual call resolves to ControllerImpl::Shutdown, whatever the derived
// class was; an override would not run here.
ControllerImpl::~ControllerImpl() { Shutdown(); }

void ControllerImpl::Initialize() {
  utils::threading::WriterLockGuard lock(*this);
  // The saved state must be read before the set-up, because user_logging_ decides whether file and
  // console sinks are made.
  user_logging_ = _GetSavedState();
  in_memory_logging_ = false;
  _SetupLogging();
  // With LoggingEnabled set, resumed user logging does not reach _StartUserLogging, so a derived
  // class starts no timers there either.
  if (!HasOption(LoggingEnabled) && user_logging_) _StartUserLogging();
}

// The existence of the state file is what switches user logging on; its content matters only to
// the inner hook. A hook that logs a problem and returns still gives true, while one that throws
// gives false.
bool ControllerImpl::_GetSavedState() {
  try {
    if (!fs::exists(fs::path(configuration_.GetStateFilePath()))) return false;
    _GetSavedStateInner();
    return true;
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("Error message: '%s'", e.what());
    return false;
  }
}

void ControllerImpl::_StartUserLogging() {
  spdlog::set_level(spdlog::level::trace);  // every registered logger and the global level
}

// The new logger gets its sinks before it becomes the default, so no record meets a half-built
// one. The shared loggers outlive a rebuild, so their sinks are cleared first; otherwise each
// rebuild would add a second set and double their output.
void ControllerImpl::_SetupLogging() {
  auto logger = std::make_shared<spdlog::logger>(kControllerLoggerName);
  for (const auto& shared : SharedLoggers()) shared->sinks().clear();

  const bool with_files = WritesLogFile();
  const bool with_console = (user_logging_ || HasOption(LoggingEnabled)) && HasOption(LogToConsole);
  const bool with_ring_buffer = in_memory_logging_ || HasOption(InMemoryLogs);
  if (with_files) _CreateLogFileSinks(logger);
  if (with_console) _CreateConsoleSinks(logger);
  if (with_ring_buffer) _CreateRingBufferSink(logger);

  if (HasOption(PeriodicFlush)) {
    spdlog::flush_every(std::chrono::seconds(1));
    logger->flush_on(spdlog::level::err);
  }
  // flush_on replaces the earlier setting, so a configured level wins over the one from
  // PeriodicFlush: with a configured 1, warnings flush too, not just errors.
  if (const auto flush_level = configuration_.GetFlushLevel()) logger->flush_on(FlushLevel(*flush_level));

  // This reference keeps the old logger alive past the switch, so that its buffered output can be
  // flushed and its ring read. If the new logger has no ring, the history goes with the old one.
  const auto old_logger = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  if (old_logger) {
    old_logger->flush();
    const auto old_ring = FirstRingBuffer(old_logger);
    const auto new_ring = FirstRingBuffer(logger);
    if (old_ring && new_ring) {
      // base_sink::log writes whatever the record's level: the history moves over whole.
      for (const auto& record : old_ring->last_raw()) new_ring->log(record);
    }
  }

  // spdlog applies the formatter and the level to the loggers registered at the time of the call,
  // so both come after set_default_logger has registered the new one.
  spdlog::set_formatter(MakeLogFormatter(configuration_.GetPattern()));
  // Without sinks the level goes to off, and log calls end at the level check. InMemoryLogs alone
  // already adds a ring sink, so the level is trace in that case.
  const bool silent = logger->sinks().empty() && !HasOption(LoggingEnabled);
  spdlog::set_level(silent ? spdlog::level::off : spdlog::level::trace);
  NORV_LOG_INFO("Logging to: %s", configuration_.GetLogFilePath().c_str());
}

void ControllerImpl::EnableUserLogging() {
  utils::threading::WriterLockGuard lock(*this);
  // Only a real change rebuilds the sinks and saves the state. The start below is outside this
  // test, so a repeated call runs _StartUserLogging again, and overrides must cope with being
  // started twice.
  if (!user_logging_) {
    user_logging_ = true;
    _SetupLogging();
    _SaveState();
  }
  if (!HasOption(LoggingEnabled)) {
    _StartUserLogging();
    NORV_LOG_INFO("Logging enabled by user");
  }
}

void ControllerImpl::DisableUserLogging() {
  utils::threading::WriterLockGuard lock(*this);
  if (!user_logging_ && !HasOption(LoggingEnabled)) return;
  user_logging_ = false;
  // LoggingEnabled keeps logging on by configuration, so only the switch changes and the sinks are
  // left as they are.
  if (HasOption(LoggingEnabled)) return;
  // Logged before the rebuild, since afterwards there may be no sink left to take it.
  NORV_LOG_INFO("Logging disabled by user");
  _SetupLogging();
}

void ControllerImpl::EnableInMemoryLogging() {
  utils::threading::WriterLockGuard lock(*this);
  if (in_memory_logging_) return;
  NORV_LOG_INFO("In-memory logging has been turned on");
  in_memory_logging_ = true;
  _SetupLogging();
}

void ControllerImpl::DisableInMemoryLogging() {
  utils::threading::WriterLockGuard lock(*this);
  if (!in_memory_logging_) return;
  in_memory_logging_ = false;
  // The configuration option outranks the switch: the ring stays, with its history, and no rebuild
  // is needed.
  if (HasOption(InMemoryLogs)) {
    NORV_LOG_INFO("In-memory logging remains on due to configuration setting");
    return;
  }
  NORV_LOG_INFO("In-memory logging has been turned off");
  _SetupLogging();
}

bool ControllerImpl::IsUserLoggingEnabled() {
  utils::threading::ReaderLockGuard lock(*this);
  return user_logging_;
}

bool ControllerImpl::IsInMemoryLoggingEnabled() {
  utils::threading::ReaderLockGuard lock(*this);
  return in_memory_logging_ || HasOption(InMemoryLogs);
}

bool ControllerImpl::IsLoggingEnabled() {
  utils::threading::ReaderLockGuard lock(*this);
  return HasOption(LoggingEnabled);
}

std::vector<fs::path> ControllerImpl::GetLogFolders() {
  utils::threading::ReaderLockGuard lock(*this);
  return LogFoldersLocked();
}

// An empty log file path gives an empty list; otherwise the list holds the one folder of the log
// file, so "logs/app.log" gives "logs".
std::vector<fs::path> ControllerImpl::LogFoldersLocked() const {
  if (configuration_.GetLogFilePath().empty()) return {};
  return {fs::path(configuration_.GetLogFilePath()).parent_path()};
}

bool ControllerImpl::WritesLogFile() const {
  return user_logging_ || (HasOption(LoggingEnabled) && HasOption(LogToFile));
}

// Does nothing and returns false while user logging is on, so callers switch it off first. An
// exception from the steps below is logged and also ends in false.
bool ControllerImpl::SaveUserLogs(const std::string& archive_path,
                                  const std::vector<std::string>& extra_folders) {
  utils::threading::ReaderLockGuard lock(*this);
  try {
    if (user_logging_ || archive_path.empty()) return false;
    // Records the sinks still buffer belong in the archive.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    const auto folders = LoggingHelper::MakeFolderList(LogFoldersLocked(), extra_folders);
    const bool archived = LoggingHelper::ArchiveLogs(folders, archive_path);
    // Files are deleted only once the archive has succeeded, so a failed attempt loses no logs.
    // The unlocked form is used because the reader lock is already held.
    if (archived && !HasOption(RemainLogFiles)) DeleteLogsLocked(extra_folders);
    return archived;
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("Controller::SaveUserLogs(): failed to save logs. Error: '%s'", e.what());
    return false;
  }
}

void ControllerImpl::DeleteLogs(const std::vector<std::string>& extra_folders) {
  utils::threading::ReaderLockGuard lock(*this);
  DeleteLogsLocked(extra_folders);
}

// The log file that the file sink is writing stays: removing it would send every later record to
// a deleted file (an open file survives its folder's clean-up on Windows, too).
void ControllerImpl::DeleteLogsLocked(const std::vector<std::string>& extra_folders) const {
  const std::string open_log_file = WritesLogFile() ? configuration_.GetLogFilePath() : std::string();
  for (const auto& folder : LoggingHelper::MakeFolderList(LogFoldersLocked(), extra_folders))
    LoggingHelper::ClearFolder(folder, open_log_file);
}

// Writes the ring's formatted records to a new file and returns true only when all of them have
// been flushed. A write that fails midway leaves the partial file in place, and a second try with
// the same path is then refused because the file exists.
bool ControllerImpl::SaveInMemoryLogs(const std::string& file_path) {
  utils::threading::ReaderLockGuard lock(*this);
  if (!in_memory_logging_ && !HasOption(InMemoryLogs)) {
    NORV_LOG_ERROR("Controller::SaveInMemoryLogs(): failed to save logs - in-memory logging is not enabled");
    return false;
  }
  if (file_path.empty()) {
    NORV_LOG_ERROR("Controller::SaveInMemoryLogs(): failed to save logs - empty file path provided");
    return false;
  }
  const auto logger = spdlog::default_logger();
  if (!logger) return false;
  const auto ring = FirstRingBuffer(logger);
  if (!ring) {
    NORV_LOG_ERROR(
        "Controller::SaveInMemoryLogs(): In-memory logging is enabled but no ringbuffer sink found");
    return false;
  }
  const fs::path target(file_path);
  if (fs::exists(target) || fs::is_reparse_point(target)) {
    NORV_LOG_ERROR("Controller::SaveInMemoryLogs(): file already exists at '%s'", file_path.c_str());
    return false;
  }
  // "x": never replace a file that appeared since the test above.
  const auto file = fs::open_file(target, "wbx");
  if (!file) {
    NORV_LOG_ERROR("Controller::SaveInMemoryLogs(): failed to save logs to '%s'. Error: '%s'",
                   file_path.c_str(), std::strerror(errno));
    return false;
  }
  for (const auto& line : ring->last_formatted()) {
    const std::size_t written = std::fwrite(line.data(), 1, line.size(), file.get());
    // A short count means that the record was cut, for instance 100 of 120 bytes, so the dump
    // stops instead of going on after a gap.
    if (written < line.size()) {
      NORV_LOG_ERROR(
          "Controller::SaveInMemoryLogs(): failed to write log entry. Expected %zu bytes, wrote %zu. Error: "
          "'%s'",
          line.size(), written, std::strerror(errno));
      return false;
    }
  }
  // fwrite may only have filled the stream's buffer, so an error such as a full disk can first
  // show here. Without this check the function would report success before the data had been
  // handed over.
  if (std::fflush(file.get()) != 0) {
    NORV_LOG_ERROR("Controller::SaveInMemoryLogs(): failed to save logs to '%s'. Error: '%s'",
                   file_path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// The level goes off first so that no new records pass while the rest is flushed, and spdlog drops
// its loggers last. After an earlier shutdown the default logger is null, hence the test.
void ControllerImpl::Shutdown() {
  spdlog::set_level(spdlog::level::off);
  if (const auto logger = spdlog::default_logger()) logger->flush();
  spdlog::shutdown();
}

}  // namespace norv::logging
