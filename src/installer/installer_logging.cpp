#include "installer/installer_logging.h"

#include <memory>

#include "config/application/logging_options.h"
#include "config/feature_flags/feature_keys.h"
#include "config/feature_flags/features.h"
#include "config/feature_flags/loaders.h"
#include "foundation/filesystem/path.h"
#include "logging/configuration.h"
#include "logging/controller.h"
#include "platform/paths/paths.h"

namespace norv::installer {
namespace {

using norv::logging::Controller;
using ControllerSingleton = utils::object_oriented::SharedSingleton<Controller>;

constexpr const char* kLoggerName = "installer";
constexpr const char* kLogFileStem = "norvcorvidaplus_installer";
constexpr const char* kLinePattern = "[%Y-%m-%d] [%T.%e] [%n:%t] [%l] [%s:%#] [%o ms] %v";
constexpr std::uint32_t kPlainController = 1;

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
