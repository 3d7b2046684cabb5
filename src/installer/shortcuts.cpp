// The shell links of a manifest shortcut: one in the common Start menu's Programs\Norv folder and,
// when the host asked for desktop shortcuts, one on the public desktop, both for every user of
// the machine. Each points at the shortcut's path with the nine built-in folders filled in (no
// custom or detection tags, separators as written) and carries the product's application user
// model id, so that the taskbar groups it with the running product.
//
// A link is only ever written inside its folder: when the folder cannot be resolved the link is
// skipped (an empty folder would put it, by its bare name, into the current folder), and a name
// that would leave the folder is refused.

#include <string>

#include "config/application/brand.h"
#include "foundation/filesystem/folder_with_mode.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/path.h"
#include "installer/installer.h"
#include "installer/launch_selection.h"
#include "logging/log.h"
#include "platform/make_link.h"
#include "platform/paths/placeholders.h"
#include "platform/platform_utils.h"
#include "win/known_folders.h"

namespace norv::installer {
namespace {

constexpr const char* kShortcutAppId = "Norv.CorvidaPlus.App";
constexpr norv::filesystem::perms kFolderMode = static_cast<norv::filesystem::perms>(0755);

// Whether `file_name` names one file inside a folder: not empty, not "." or "..", no separator
// of either platform and no control character.
bool single_link_name(const std::string& file_name) {
  if (file_name.empty() || file_name == "." || file_name == "..") return false;
  for (const char c : file_name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// The known folder's path, or empty after an error line naming the link it was asked for.
std::string link_folder(const win::KNOWNFOLDERID& folder, const char* folder_name,
                        const std::string& link_name) {
  std::string path = norv::util::platform::get_known_folder_path(folder, nullptr);
  if (path.empty())
    NORV_LOG_ERROR("Shortcut '%s' skipped: the %s folder could not be resolved\n", link_name.c_str(),
                   folder_name);
  return path;
}

}  // namespace

bool installer::_create_shortcuts(const norv::protocol::installer::Shortcut& shortcut) const {
  const std::string target =
      norv::paths::expand_placeholders(shortcut.path(), norv::paths::placeholder_map());
  const std::string brand = norv::configuration::application::current_brand();
  const std::string branded_name = replace_all(shortcut.name(), "{brand}", brand);
  const std::string link_name = branded_name + ".lnk";
  if (!single_link_name(branded_name)) {
    NORV_LOG_ERROR("Shortcut '%s' skipped: its name is not a file name\n", link_name.c_str());
    return true;
  }

  if (shortcut.on_desktop() && options_.desktop_shortcut.value_or(false)) {
    const std::string desktop = link_folder(win::FOLDERID_PublicDesktop, "public desktop", link_name);
    if (!desktop.empty())
      norv::util::platform::make_link(target, (norv::filesystem::path(desktop) / link_name).string(),
                                      kShortcutAppId);
  }
  if (shortcut.on_start_menu()) {
    const std::string start_menu = link_folder(win::FOLDERID_CommonStartMenu, "Start menu", link_name);
    if (!start_menu.empty()) {
      const norv::filesystem::path folder = norv::filesystem::path(start_menu) / "Programs" / "Norv";
      // Every user's Start menu shows what lies there: the folder is 0755 whatever the umask.
      norv::filesystem::create_directories_with_mode(folder, kFolderMode);  // throws: the install ends
      norv::util::platform::make_link(target, (folder / link_name).string(), kShortcutAppId);
    }
  }
  return true;
}

}  // namespace norv::installer
