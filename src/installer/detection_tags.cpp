#include "installer/detection_tags.h"

#include <exception>
#include <optional>
#include <string>

#include "foundation/filesystem/operations.h"
#include "installer/launch_selection.h"
#include "logging/log.h"
#include "platform/applications/application_path.h"
#include "platform/applications/identifiers.h"
#include "platform/paths/placeholders.h"
#include "standins/path_text.h"

namespace norv::installer {
namespace {

using Detection = norv::protocol::installer::Installer::Detection;

// The one place where a detected text meets the disk: the existence test of a new base, the
// landmarks and the canonical form all take their path from here. A registry answer names its file
// lower-cased (an application identifier), so it is taken in the letter case the disk has; the
// canonical form stored in the map is that resolved path.
filesystem::path detected_path_on_disk(const std::string& text, const Detection& detection) {
  if (detection.detectionType_case() == Detection::kRegistry)
    return norv::util::application::reach_file(filesystem::path(text));
  return filesystem::path(text);
}

// The key whose text a detection of kind `another_tag` copies.
std::string other_key(const Detection& detection) { return "{" + detection.another_tag() + "}"; }

// The path a detection names before any landmark is checked; nothing for kinds that name none
// (bundles, games, an unset kind) or when the named tag is not in the map.
std::optional<std::string> detection_base(const Detection& detection, const tag_map& tags) {
  switch (detection.detectionType_case()) {
    case Detection::kFilePath:
      if (detection.file_path().empty()) return std::nullopt;
      return standins::path::from_windows(detection.file_path()).string();
    case Detection::kAnotherTag: {
      if (detection.another_tag().empty()) return std::nullopt;
      const auto other = tags.find(other_key(detection));
      if (other == tags.end()) return std::nullopt;
      return other->second;
    }
    case Detection::kRegistry: {
      const auto& registry = detection.registry();
      if (registry.registry_path().empty() || registry.registry_key().empty() ||
          registry.executable().empty())
        return std::nullopt;
      // Registry key texts keep their backslashes; a manifest may write them with "/".
      return norv::util::application::get_path_from_registry(replace_all(registry.registry_path(), "/", "\\"),
                                                             registry.registry_key(),
                                                             replace_all(registry.executable(), "/", "\\"));
    }
    default:
      return std::nullopt;
  }
}

// The folder a landmark or an append is taken against: the key's own path, or its parent folder
// when the relative text starts with "." (not "..") and the key names a file. The file test is
// not caught here.
filesystem::path base_for(const filesystem::path& detected, const std::string& relative_text) {
  const bool dot_relative = relative_text.rfind('.', 0) == 0 && relative_text.rfind("..", 0) != 0;
  if (dot_relative && filesystem::is_regular_file(detected) && detected.has_parent_path())
    return detected.parent_path();
  return detected;
}

// `relative_text` (Windows text from the manifest) made absolute against `base`; an absolute
// text stays as it is.
filesystem::path against(const filesystem::path& base, const std::string& relative_text) {
  const filesystem::path relative(standins::path::from_windows(relative_text));
  if (relative.is_absolute()) return relative;
  return base / relative;
}

// The key's text after its landmarks and append, or nothing when a landmark is missing or the
// append does not exist.
std::optional<std::string> settle_detected_text(const std::string& text, const Detection& detection) {
  const filesystem::path detected = detected_path_on_disk(text, detection);
  for (const std::string& landmark : detection.landmark_files()) {
    const filesystem::path base = base_for(detected, landmark);
    try {
      filesystem::canonical(against(base, landmark));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const filesystem::path base = base_for(detected, detection.path_append());
  try {
    const filesystem::path appended =
        detection.path_append().empty() ? base : against(base, detection.path_append());
    return filesystem::canonical(appended).string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void resolve_detection_tags(const norv::protocol::installer::Installer& section, install_tags& tags) {
  tag_map& map = tags.map;
  for (const Detection& detection : section.detection()) {
    // A tag that makes no whole placeholder (an empty one included) would never be expanded.
    const std::string key = "{" + detection.tag() + "}";
    if (!norv::paths::is_placeholder_key(key)) continue;
    if (map.find(key) == map.end()) {
      const auto base = detection_base(detection, map);
      if (!base || base->empty() || !filesystem::exists(detected_path_on_disk(*base, detection))) continue;
      map[key] = *base;
      // A copy of a caller's text is the caller's as well.
      if (detection.detectionType_case() == Detection::kAnotherTag &&
          tags.from_caller.count(other_key(detection)) > 0)
        tags.from_caller.insert(key);
    }
    if (auto settled = settle_detected_text(map[key], detection)) {
      map[key] = std::move(*settled);
    } else {
      map.erase(key);
      tags.from_caller.erase(key);
    }
  }
}

}  // namespace norv::installer
