#include "installer/installer_logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "config/application/logging_options.h"
#include "config/feature_flags/feature_keys.h"
#include "config/feature_flags/features.h"
#include "config/feature_flags/loaders.h"
#include "foundation/filesystem/file_status.h"
#include "foundation/filesystem/folder_with_mode.h"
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

// The refusal of the log folder `folder`: `at_fault` is the folder that failed, `reason` why.
[[noreturn]] void refuse(const std::string& folder, const std::string& at_fault, const std::string& reason) {
  throw std::runtime_error("Log folder refused, nothing is logged to a file there: " + folder + " (" +
                           at_fault + " is " + reason + ")");
}

// Why the log folder itself, as `info` (of what stands at its name, never through a link) shows
// it, cannot be used, or null. The logging set-up makes a folder of this account's owner-only;
// one of another account's stays that account's to read and fill, whatever its mode.
const char* objection_to_the_folder_itself(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  if (info.st_uid != ::geteuid()) return "owned by another account";
  return nullptr;
}

// Makes `folder` ready for the logging set-up, or refuses it (std::runtime_error naming the folder
// at fault) when another account could read or redirect what is logged there: every folder from
// "/" down to it must pass the root-only walk (platform_security/root_only_walk.h) and the folder
// itself must be this account's. A missing folder is made here, one element at a time in the
// folder the walk judged (the log folder owner-only, the folders above it 0755), and every round
// walks again: a name that another account takes between the walk and the mkdir is judged as if
// it had been there at the start. The set-up judges the folder again whole as it opens it.
void prepare_log_folder(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec).lexically_normal();
  // Each round makes one missing element or finds its name taken; twice that many allow for a
  // folder that this account removes meanwhile, and no more.
  const std::size_t rounds =
      2 * (static_cast<std::size_t>(std::distance(absolute.begin(), absolute.end())) + 1);
  for (std::size_t round = 0; round < rounds; ++round) {
    const root_only::walked_path walked =
        root_only::walk_from_top(absolute, root_only::when_missing::stop_at_parent);
    if (!walked.passed()) refuse(folder, walked.refused.string(), walked.reason);
    if (!walked.missing) {
      if (const char* reason = objection_to_the_folder_itself(walked.info))
        refuse(folder, walked.reached.string(), reason);
      return;
    }
    // The folder the missing part would be made in.
    if (const char* reason = root_only::objection(walked.info, root_only::object_kind::folder_on_path))
      refuse(folder, walked.reached.string(), reason);
    if (walked.missing_name.empty()) refuse(folder, walked.reached.string(), "a link that leads nowhere");
    const std::filesystem::path making = walked.reached / walked.missing_name;
    const auto mode = static_cast<norv::filesystem::perms>(making == absolute ? 0700 : 0755);
    norv::filesystem::make_folder_with_mode_at(walked.object.get(), walked.missing_name,
                                               norv::filesystem::path(making.string()), mode, ec);
    // A name taken meanwhile (file_exists, or permission_denied for another account's folder
    // there) is judged by the next round's walk.
    if (ec && ec != std::errc::file_exists && ec != std::errc::permission_denied)
      refuse(folder, making.string(), "not made: " + ec.message());
  }
  refuse(folder, absolute.string(), "not made: what was made on its way kept disappearing");
}

// Whether the set-up opened the log file `file_name` in `folder`: looked up through the folder
// judged whole again, so a failure of the set-up is never answered with the folder.
void confirm_log_file(const std::string& folder, const std::string& file_name) {
  std::error_code ec;
  const root_only::opened_folder opened =
      root_only::open_folder(std::filesystem::absolute(folder, ec).lexically_normal());
  if (!opened.fd.valid()) refuse(folder, opened.refused.string(), opened.reason);
  struct stat info {};
  if (::fstatat(opened.fd.get(), file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode))
    refuse(folder, folder, "without the log file: the logging set-up could not open it there");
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
    prepare_log_folder(folder);
    const std::string file_name = norv::logging::MakeLogFileName(kLogFileStem);
    const std::string log_file = (norv::filesystem::path(folder) / file_name).string();
    ControllerSingleton::CreateInstance(kPlainController,
                                        make_configuration(norv::logging::LogToFile, log_file));
    if (const auto controller = ControllerSingleton::GetInstance().lock()) controller->EnableUserLogging();
    confirm_log_file(folder, file_name);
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
