#include "installer/installer_logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "logging/sinks/log_files_made.h"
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

// Whether the caller's text `folder` has a ".." element. The kernel takes ".." from wherever the
// name has led so far, through any link before it, while the name with ".." taken away leads
// elsewhere: the folder judged would not be the folder made and logged into.
bool climbs(const std::string& folder) {
  const std::filesystem::path name(folder);
  return std::any_of(name.begin(), name.end(),
                     [](const std::filesystem::path& element) { return element == ".."; });
}

// Why the log folder itself, as `info` (of what stands at its name, never through a link) shows
// it, cannot be used, or null. The logging set-up makes a folder of this account's owner-only,
// so it takes only one that no other account may write already: one that others may write (a
// shared folder such as /tmp, sticky or not) is theirs too, and may hold files they made at the
// log's names. One of another account's stays that account's to read and fill, whatever its mode.
const char* objection_to_the_folder_itself(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  if (info.st_uid != ::geteuid()) return "owned by another account";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by other accounts";
  return nullptr;
}

// Makes `folder` ready for the logging set-up, or refuses it (std::runtime_error naming the folder
// at fault) when another account could read or redirect what is logged there: every folder from
// "/" down to it must pass the root-only walk (platform_security/root_only_walk.h) and the folder
// itself must be this account's and writable by no other. A missing folder is made here, one
// element at a time in the folder the walk judged (the log folder owner-only, the folders above it
// 0755), and every round walks again: a name that another account takes between the walk and the
// mkdir is judged as if it had been there at the start. Answers the folder as walked (absolute,
// links resolved): the one spelling the set-up then uses, which names the very folder judged. The
// set-up judges the folder again whole as it opens it.
std::filesystem::path prepare_log_folder(const std::string& folder) {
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
      return walked.reached;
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

// Refuses the log folder when something stands at the log file's name `file_name` in it
// (`judged` as prepare_log_folder answered it) that no file sink of this process made: the set-up
// makes the log file new and opens again only its own, so it would make none. Judged before the
// set-up, so that the refusal reaches the host's error stream; once the logging controller is set
// up, a failure goes to its log.
void refuse_a_taken_name(const std::string& folder, const std::filesystem::path& judged,
                         const std::string& file_name) {
  const root_only::opened_folder opened = root_only::open_folder(judged);
  if (!opened.fd.valid()) refuse(folder, opened.refused.string(), opened.reason);
  struct stat info {};
  if (::fstatat(opened.fd.get(), file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      !norv::logging::IsLogFileThisProcessMade(info))
    refuse(folder, (judged / file_name).string(), "already there: the log file is made new, never opened");
}

// Whether the set-up made the log file `file_name` in the log folder `folder` (`judged` as
// prepare_log_folder answered it): looked up through the folder judged whole again, and the file
// there must be the one a file sink of this process made, so a failure of the set-up (a file that
// stood at the log's name is never opened) is never answered with the folder.
void confirm_log_file(const std::string& folder, const std::filesystem::path& judged,
                      const std::string& file_name) {
  const root_only::opened_folder opened = root_only::open_folder(judged);
  if (!opened.fd.valid()) refuse(folder, opened.refused.string(), opened.reason);
  struct stat info {};
  if (::fstatat(opened.fd.get(), file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !norv::logging::IsLogFileThisProcessMade(info))
    refuse(folder, folder, "without the log file: the logging set-up could not make it there");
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
    if (climbs(folder)) refuse(folder, folder, "a name with \"..\" elements");
    const std::filesystem::path judged = prepare_log_folder(folder);
    const std::string file_name = norv::logging::MakeLogFileName(kLogFileStem);
    refuse_a_taken_name(folder, judged, file_name);
    const std::string log_file = (norv::filesystem::path(judged.string()) / file_name).string();
    ControllerSingleton::CreateInstance(kPlainController,
                                        make_configuration(norv::logging::LogToFile, log_file));
    if (const auto controller = ControllerSingleton::GetInstance().lock()) controller->EnableUserLogging();
    confirm_log_file(folder, judged, file_name);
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
