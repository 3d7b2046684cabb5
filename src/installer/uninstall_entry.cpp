// The product's entry in the machine's list of installed programs: a key named by the product's
// guid under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall, with the
// display texts, the version, the icon, the links and the command line that uninstalls it. The
// system reads the entry; the installer only writes it and never reads it back.
//
// The guid must be exactly one key name. An empty one would put the values into the shared
// Uninstall key itself, and one holding "\" would land below another product's entry, so either
// skips the entry.

#include <string>

#include "config/application/brand.h"
#include "installer/installer.h"
#include "installer/launch_selection.h"
#include "installer/path_expansion.h"
#include "logging/log.h"
#include "platform/registry/registry.h"

namespace norv::installer {
namespace {

constexpr const char* kUninstallEntriesKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

bool single_key_name(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// The quoted uninstaller path with only the built-in folders filled in, its arguments as the
// manifest wrote them, then the two options that ask for a complete, unattended removal.
std::string uninstall_command_line(const norv::protocol::installer::CommandLine& uninstaller) {
  std::string line = "\"";
  line.append(expand_installer_path(uninstaller.executable(), {}, {})).append("\"");
  for (const std::string& argument : uninstaller.arguments()) line.append(" ").append(argument);
  line.append(" --full --shadow");
  return line;
}

}  // namespace

bool installer::_save_uninstaller(const norv::protocol::installer::Installer& section,
                                  const std::string& version) const {
  namespace registry = norv::util::registry;
  using norv::configuration::application::current_brand;
  const auto& product = section.product();
  if (!single_key_name(product.guid())) {
    NORV_LOG_ERROR("Uninstall entry not written: the product guid '%s' is not a single key name\n",
                   product.guid().c_str());
    return false;
  }

  const std::string command_line = uninstall_command_line(section.uninstaller());
  const std::string display_name = replace_all(product.name(), "{brand}", current_brand());
  const std::string publisher = replace_all(product.publisher(), "{brand}", current_brand());

  registry::create_registry_key(kUninstallEntriesKey, product.guid());
  const std::string key = std::string(kUninstallEntriesKey).append("\\").append(product.guid());
  registry::set_registry_string(key, "DisplayName", display_name, false);
  registry::set_registry_string(key, "DisplayVersion", version, false);
  registry::set_registry_string(key, "Publisher", publisher, false);
  registry::set_registry_string(key, "DisplayIcon", expand_installer_path(product.icon(), {}, {}), false);
  registry::set_registry_string(key, "URLInfoAbout", product.link_about(), false);
  registry::set_registry_string(key, "HelpLink", product.link_help(), false);
  registry::set_registry_string(key, "UninstallString", command_line, false);
  registry::set_registry_dword(key, "NoModify", 1, false);
  registry::set_registry_dword(key, "NoRepair", 1, false);
  return true;
}

}  // namespace norv::installer
