#include "installer/root_only_path.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "logging/log.h"
#include "platform_security/root_only_objects.h"
#include "platform_security/root_only_walk.h"
#include "standins/path_text.h"

namespace norv::installer {
namespace {

namespace stdfs = std::filesystem;
namespace root_only = norv::util::platform::root_only;

// Logs why `text` (resolved to `path`, as `subject`) is refused: `reason` applies to `at`, the
// path itself or a folder or link on the way.
void log_refusal(const char* subject, const std::string& text, const stdfs::path& path, const stdfs::path& at,
                 const char* reason) {
  if (at == path)
    NORV_LOG_ERROR("[Launchable validation] %s '%s' is %s!\n", subject, text.c_str(), reason);
  else
    NORV_LOG_ERROR("[Launchable validation] %s '%s' is reached through '%s', which is %s!\n", subject,
                   text.c_str(), at.c_str(), reason);
}

// `text` as a native path with its letter case resolved, as the program start opens it.
stdfs::path resolved_path(const std::string& text) {
  return standins::path::resolve_case(standins::path::from_windows(std::string_view(text)));
}

// Walks `path` and judges what it ends at with `object_kind_for`; logs a refusal of `text`.
template <typename KindFor>
bool judge(const stdfs::path& path, root_only::when_missing missing, root_only::sticky_folders sticky,
           const char* subject, const std::string& text, KindFor object_kind_for) {
  const root_only::walked_path walked = root_only::walk_from_top(path, missing, sticky);
  if (!walked.passed()) {
    log_refusal(subject, text, path, walked.refused, walked.reason);
    return false;
  }
  if (const char* reason = root_only::objection(walked.info, object_kind_for(walked), sticky)) {
    log_refusal(subject, text, path, walked.reached, reason);
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> root_only_program(const std::string& executable, sticky_folders sticky) {
  const stdfs::path path = resolved_path(executable);
  const auto as_file = [](const root_only::walked_path&) { return root_only::object_kind::file; };
  if (!judge(path, root_only::when_missing::refuse, sticky, "Executable", executable, as_file))
    return std::nullopt;
  return path.string();
}

std::optional<std::string> root_only_argument(const std::string& text, sticky_folders sticky) {
  const stdfs::path path = resolved_path(text);
  // A folder (or the nearest folder above what is not there yet) is judged whole: any entry that
  // others could add to it would be used.
  const auto kind_found = [](const root_only::walked_path& walked) {
    return walked.missing || S_ISDIR(walked.info.st_mode) ? root_only::object_kind::whole_folder
                                                          : root_only::object_kind::file;
  };
  if (!judge(path, root_only::when_missing::stop_at_parent, sticky, "Path", text, kind_found))
    return std::nullopt;
  return path.string();
}

}  // namespace norv::installer
