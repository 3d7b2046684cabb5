/*
 * Builds a map from placeholder names to current paths and substitutes them in a copy of the
 * caller's text. The values are fixed when the map is built, so a later change of folder or flag
 * shows only in a new map.
 */
#include "platform/paths/placeholders.h"

#include <algorithm>

#include "platform/paths/paths.h"

namespace norv::paths {

placeholder_map_t placeholder_map() {
  return {
      {"{backend_root}", install_root()},
      {"{card_presets_dir}", card_presets_dir()},
      {"{frontend_root}", frontend_root()},
      {"{integrations_root}", integrations_root()},
      {"{norvvoice_root}", voice_root()},
      {"{plugin_installer_path_as_user}", plugin_installer_as_user_path()},
      {"{plugin_installer_path}", plugin_installer_path()},
      {"{system_dir}", system_dir()},
      {"{updater_root}", install_root()},
  };
}

bool is_placeholder_key(std::string_view key) {
  // The size check also refuses the empty key, which find would match at every position, so that
  // the replacement loop would never end.
  if (key.size() < 3 || key.front() != '{' || key.back() != '}') return false;
  return std::all_of(key.begin() + 1, key.end() - 1, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string expand_placeholders(const std::string& text, const placeholder_map_t& map) {
  std::string result = text;
  for (const auto& [name, value] : map) {
    if (!is_placeholder_key(name)) continue;
    for (auto at = result.find(name); at != std::string::npos; at = result.find(name, at + value.size()))
      result.replace(at, name.size(), value);
  }
  return result;
}

}  // namespace norv::paths
