#include "installer/installer_logging.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "config/application/logging_options.h"
#include "config/feature_flags/feature_keys.h"
#include "config/feature_flags/features.h"
#include "config/feature_flags/loaders.h"
#include "foundation/filesystem/path.h"
#include "logging/configuration.h"
#include "logging/controller.h"
#include "platform/paths/paths.h"
#include "platform_security/root_only_walk.h"

namespace norv::installer {
namespace {

using norv::logging::Controller;
using ControllerSingleton = utils::object_oriented::SharedSingleton<Controller>;
namespace root_only = norv::util::platform::root_only;

constexpr const char* kLoggerName = "installer";
constexpr const char* kLogFileStem = "norvcorvidaplus_installer";
constexpr const char* kLinePattern = "[%Y-%m-%d] [%T.%e] [%n:%t] [%l] [%s:%#] [%o ms] %v";
constexpr std::uint32_t kPlainController = 1;

// Refuses (std::runtime_error naming the folder at fault) a log folder that another account could
// move aside or replace: every folder from "/" down to it must pass the root-only walk
// (platform_security/root_only_walk.h). The folder itself is made owner-only by the logging
// set-up, which refuses it when it is another account's, and which judges it again whole before
// it opens a log file there.
void refuse_a_folder_others_could_change(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  const root_only::walked_path walked =
      root_only::walk_from_top(absolute, root_only::when_missing::stop_at_parent);
  if (!walked.passed())
    throw std::runtime_error("Log folder refused, nothing is logged to a file there: " + folder + " (" +
                             walked.refused.string() + " is " + walked.reason + ")");
}

norv::logging::Configuration make_configuration(std::uint32_t options, const std::string& log_file) {
  norv::logging::Configuration configuration(kLoggerName, norv::paths::product_name(), options, log_file, "",
                                             {}, 2, kLinePattern);
  configuration.AddFilters(norv::configuration::application::make_log_filters());
  return configuration;
}

}  // namespace

std::string initialize_logger(const std::string& folder) {
  norv::util::feature_flags::load_feature_flags();

  if (!folder.empty()) {
    refuse_a_folder_others_could_change(folder);
    const std::string log_file =
        (norv::filesystem::path(folder) / norv::logging::MakeLogFileName(kLogFileStem)).string();
    ControllerSingleton::CreateInstance(kPlainController,
                                        make_configuration(norv::logging::LogToFile, log_file));
    if (const auto controller = ControllerSingleton::GetInstance().lock()) controller->EnableUserLogging();
    return folder;
  }

  if (!norv::util::feature_flags::features::instance()->is_enabled(
          norv::util::feature_flags::keys::logging_enabled, false))
    return {};
  ControllerSingleton::DestroyInstance();
  const auto configuration = make_configuration(norv::configuration::application::get_logging_options(), "");
  ControllerSingleton::CreateInstance(kPlainController, configuration);
  if (ControllerSingleton::GetInstance().expired()) return {};
  return norv::filesystem::path(configuration.GetLogFilePath()).parent_path().string();
}

}  // namespace norv::installer
