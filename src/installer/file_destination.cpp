#include "installer/file_destination.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <utility>

#include "platform_security/root_only_objects.h"
#include "platform_security/root_only_walk.h"

namespace norv::installer {
namespace {

namespace stdfs = std::filesystem;
namespace root_only = norv::util::platform::root_only;

// The last placeholder of a destination: from the last "{" that a "}" follows up to the last "}".
// A destination with a line break holds none (the manifest format's pattern stops at line ends).
std::optional<std::string> last_placeholder(const std::string& destination) {
  if (destination.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  const auto close = destination.rfind('}');
  if (close == std::string::npos) return std::nullopt;
  const auto open = destination.rfind('{', close);
  if (open == std::string::npos) return std::nullopt;
  return destination.substr(open, close - open + 1);
}

}  // namespace

bool destination_resolves(const std::string& destination, const tag_map& tags) {
  const auto placeholder = last_placeholder(destination);
  if (!placeholder) return true;
  const auto found = tags.find(*placeholder);
  return found != tags.end() && !found->second.empty();
}

stdfs::path destination_path(const std::string& expanded) {
  stdfs::path path = stdfs::path(expanded).lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

bool names_target_file(const stdfs::path& destination) {
  return destination.has_extension() && destination.extension() != ".app";
}

stdfs::path install_folder_of(const stdfs::path& destination) {
  return names_target_file(destination) ? destination.parent_path() : destination;
}

std::string refused_folder_sentence(const stdfs::path& folder, const stdfs::path& at, const char* reason) {
  // Built by appends: g++ 12 at -O3 reports a false -Wrestrict in `"'" + std::string&&`.
  std::string sentence = "'";
  sentence.append(folder.string()).append("' is ");
  if (at != folder) sentence.append("reached through '").append(at.string()).append("', which is ");
  return sentence.append(reason == nullptr ? "" : reason);
}

std::string judged_install_folder::refusal(const stdfs::path& folder) const {
  return refused_folder_sentence(folder, refused, reason);
}

judged_install_folder judge_install_folder(const stdfs::path& folder) {
  judged_install_folder result;
  // The walk stops at the nearest folder above what is not there; the folders still to make are
  // counted back from the install folder, one walk each.
  for (stdfs::path at = folder;;) {
    root_only::walked_path walked = root_only::walk_from_top(at, root_only::when_missing::stop_at_parent,
                                                             root_only::sticky_folders::refuse);
    if (!walked.passed()) {
      result.refused = std::move(walked.refused);
      result.reason = walked.reason;
      return result;
    }
    if (walked.missing) {
      result.to_make.insert(result.to_make.begin(), at.filename().string());
      at = at.parent_path();
      continue;
    }
    if (const char* reason = root_only::objection(walked.info, root_only::object_kind::folder_on_path,
                                                  root_only::sticky_folders::refuse)) {
      result.refused = std::move(walked.reached);
      result.reason = reason;
      return result;
    }
    // What the walk found missing below a folder that is there can only be a link to nothing,
    // which no folder is made through.
    struct stat info {};
    if (!result.to_make.empty() &&
        ::fstatat(walked.object.get(), result.to_make.front().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      result.refused = at / result.to_make.front();
      result.reason = S_ISLNK(info.st_mode) ? "a link to nothing" : "not a folder";
      return result;
    }
    result.base = std::make_shared<const standins::unique_fd>(std::move(walked.object));
    result.base_path = std::move(at);
    return result;
  }
}

}  // namespace norv::installer
