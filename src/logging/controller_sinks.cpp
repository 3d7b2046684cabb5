// The sinks that ControllerImpl's set-up creates: log files, console and debugger output, and the
// in-memory ring buffer. Run only from _SetupLogging, under the writer lock.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <system_error>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/folder_with_mode.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/private_folder.h"
#include "foundation/filesystem/unique_fd.h"
#include "logging/controller_impl.h"
#include "logging/log.h"
#include "logging/logging_helper.h"
#include "logging/sinks/debugger_output_sink.h"
#include "logging/sinks/filtered_log_sink.h"
#include "logging/sinks/record_ring_sink.h"
#include "logging/sinks/rotating_log_file_sink.h"
#include "standins/root_only_walk.h"

namespace norv::logging {
namespace fs = norv::filesystem;

namespace {

// The log folder, open (O_PATH) once every folder from "/" down to it, itself included, passed the
// root-only walk (standins/root_only_walk.h): no other account may write it or rename a folder on
// the way, so what is logged cannot be read or redirected there. Invalid, after an error naming
// the folder at fault, when it did not pass.
fs::unique_fd OpenJudgedLogFolder(const fs::path& folder) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder.native(), ec);
  standins::root_only::opened_folder opened = standins::root_only::open_folder(absolute);
  if (!opened.fd.valid())
    NORV_LOG_ERROR("Log folder refused, nothing is logged to a file there: %s (%s is %s)",
                   folder.string().c_str(), opened.refused.c_str(), opened.reason);
  return std::move(opened.fd);
}

}  // namespace

std::vector<std::shared_ptr<spdlog::logger>> SharedLoggers() {
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  for (const auto& name : SharedLoggerNames) {
    auto logger = spdlog::get(name);
    if (!logger) logger = spdlog::stdout_color_mt(name);
    loggers.push_back(std::move(logger));
  }
  return loggers;
}

void ControllerImpl::_CreateLogFileSinks(const std::shared_ptr<spdlog::logger>& logger) {
  try {
    const fs::path file(configuration_.GetLogFilePath());
    const fs::path folder = file.parent_path();
    // A link in place of the log file or its folder would send the log elsewhere: remove the
    // link itself (a dangling one too) and write a real file in a real folder.
    if (LoggingHelper::IsLink(folder)) LoggingHelper::RemoveFSItem(folder.string());
    // The folder usually lies in a temporary folder that others may write to: it is made ours
    // alone, and one that another user planted there (or a link that could not be removed) is
    // not used. Missing folders above it are made writable by their owner alone, whatever the
    // umask, so that no other account can move the log folder aside.
    std::error_code ec;
    if (folder.has_parent_path())
      fs::create_directories_with_mode(folder.parent_path(), static_cast<fs::perms>(0755), ec);
    if (ec || !fs::make_private_folder(folder, ec)) {
      NORV_LOG_ERROR("Error creating log directory: %s", folder.string().c_str());
      return;
    }
    // From here on the folder is used through its descriptor alone: the log files are made,
    // rotated and cleared of a link at their name in the folder judged, never by path. A file
    // that stands at the name is not opened unless this process made it (RotatingLogFileSink).
    fs::unique_fd judged = OpenJudgedLogFolder(folder);
    if (!judged.valid()) return;
    const std::string name = file.filename().string();
    struct stat info {};
    if (::fstatat(judged.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
      ::unlinkat(judged.get(), name.c_str(), 0);
    auto rotating = std::make_shared<RotatingLogFileSink>(std::move(judged), file.string(), kLogFileMaxSize,
                                                          kLogFileMaxFiles);
    rotating->set_level(spdlog::level::trace);
    rotating->set_formatter(MakeLogFormatter(configuration_.GetPattern()));
    std::shared_ptr<spdlog::sinks::sink> sink = rotating;
    if (!configuration_.GetFilters().empty()) {
      sink = std::make_shared<FilteredLogSink>(rotating, configuration_.GetFilters(),
                                               configuration_.GetPattern());
      sink->set_level(spdlog::level::trace);
    }
    logger->sinks().push_back(sink);
    for (const auto& shared : SharedLoggers()) shared->sinks().push_back(sink);
  } catch (const fs::filesystem_error& e) {
    NORV_LOG_ERROR("Error creating log directory: %s", e.what());
  } catch (const spdlog::spdlog_ex& e) {
    NORV_LOG_ERROR("Error creating file sink: %s", e.what());
  }
}

void ControllerImpl::_CreateConsoleSinks(const std::shared_ptr<spdlog::logger>& logger) {
  auto standard_output = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  standard_output->set_level(spdlog::level::warn);

  auto standard_error = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  spdlog::level::level_enum error_level = spdlog::level::info;
  if (HasOption(LoggingEnabled)) {
    error_level = spdlog::level::debug;
  } else if (stderr_level_selector_ == 1) {
    error_level = spdlog::level::warn;
  } else if (stderr_level_selector_ == 2) {
    error_level = spdlog::level::err;
  }
  standard_error->set_level(error_level);

  auto debugger = std::make_shared<DebuggerOutputSink>();
  debugger->set_level(spdlog::level::debug);

  logger->sinks().push_back(standard_error);
  logger->sinks().push_back(debugger);
  for (const auto& shared : SharedLoggers()) {
    shared->sinks().push_back(standard_output);
    shared->sinks().push_back(debugger);
  }
}

void ControllerImpl::_CreateRingBufferSink(const std::shared_ptr<spdlog::logger>& logger) {
  auto ring =
      std::make_shared<RecordRingSink>(static_cast<std::size_t>(configuration_.GetRingBufferCapacity()));
  ring->set_level(spdlog::level::debug);
  logger->sinks().push_back(ring);
}

}  // namespace norv::logging
