#include "platform/paths/placeholders.h"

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

std::string expand_placeholders(const std::string& text, const placeholder_map_t& map) {
  std::string result = text;
  for (const auto& [name, value] : map) {
    if (name.empty()) continue;
    for (auto at = result.find(name); at != std::string::npos; at = result.find(name, at + value.size()))
      result.replace(at, name.size(), value);
  }
  return result;
}

}  // namespace norv::paths
