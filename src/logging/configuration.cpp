/*
 * Defines the logging package's constants and completes a Configuration, working out a log path
 * when the creator gives none. The constructor then joins the temporary folder, a folder named
 * after the application and logger, and a file name that MakeLogFileName derives from the clock
 * and process id.
 */
#include "logging/configuration.h"

#include <unistd.h>

#include <chrono>

#include "foundation/filesystem/operations.h"
#include "foundation/strings/format.h"

namespace norv::logging {

const std::string DefaultLogPattern = "[%Y-%m-%d] [%T.%e] [%n:%t] [%l] [%s:%#] [%o ms] %v";
const std::vector<std::string> SharedLoggerNames = {"router", "provider_applications"};
const std::string ElapsedTimeKey = "elapsedTime";
const std::string SaveStateTimerName = "SaveStateTimer";
const std::string UserLogTimerName = "UserLogTimer";

Configuration::Configuration(const std::string& name, const std::string& application_name,
                             const std::uint32_t& options, const std::string& log_file_path,
                             const std::string& state_file_path,
                             const std::vector<std::string>& extra_log_paths, std::uint32_t number,
                             const std::string& pattern)
    : options_(options),
      name_(name),
      application_name_(application_name),
      log_file_path_(log_file_path),
      extra_log_paths_(extra_log_paths),
      state_file_path_(state_file_path),
      number_(number),
      pattern_(pattern) {
  // The members are already initialised here, so application "app" and name "agent" give the
  // folder com.norv.app.agent.logs.
  if (log_file_path_.empty()) {
    const std::string folder =
        utils::string::Format("com.norv.%s.%s.logs", application_name_.c_str(), name_.c_str());
    log_file_path_ =
        (norv::filesystem::temp_directory_path() / norv::filesystem::path(folder) / MakeLogFileName(name_))
            .string();
  }
}

void Configuration::AddFilters(const LogFilters& filters) {
  filters_.insert(filters_.end(), filters.begin(), filters.end());
}

std::string MakeLogFileName(const std::string& name) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return MakeLogFileName(name, now, static_cast<std::int32_t>(::getpid()));
}

std::string MakeLogFileName(const std::string& name, std::time_t time, std::int32_t process_id) {
  std::tm utc{};
  // Fills the local `utc` rather than the static buffer gmtime shares between threads.
  gmtime_r(&time, &utc);
  char stamp[32];
  // The stamp takes 15 characters and a terminator: time 1714571112 becomes 20240501T134512. The
  // process id added below separates processes that start within the same second.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  return utils::string::Format("%s-%s-%d.log", stamp, name.c_str(), process_id);
}

}  // namespace norv::logging
