/*
 * Lays out, below a given root, the files, folders and registry values that a plug-in installer
 * would meet, and reads a tree back for comparison. Files and folders go through standins::layout,
 * which fixes their modes, while uninstall entries go through the win registry calls. The path
 * functions only compute where something belongs; the add_ functions for hosts also create the
 * folder. Nothing is kept between calls, so the root passed in ties the pieces together.
 */
#include "testing/plugin_payload/plugin_payload.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "standins/layout_files.h"
#include "win/registry.h"

namespace testing_support::plugin_payload {
namespace {

namespace fs = std::filesystem;

// The product's set-up gives what it lays down fixed modes, whatever the umask: folders 0755,
// files 0644.
void write(const fs::path& file, const std::string& content) { standins::layout::write_file(file, content); }

// The registry call reports failure by its return code, which becomes an exception here. It takes
// the data size in bytes, not characters, hence reg_sz_bytes.
void set_string(win::HKEY key, const std::wstring& name, const std::wstring& value) {
  if (win::RegSetValueExW(key, name.c_str(), 0, win::REG_SZ, value.c_str(), standins::reg_sz_bytes(value)) !=
      0)
    throw std::runtime_error("cannot write an uninstall entry value");
}

}  // namespace

fs::path data_folder(const fs::path& root) { return root / "ProgramData/Norrvale/NorvCorvidaPlus"; }

std::string cep_manifest(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<ExtensionManifest Version=\"7.0\" ExtensionBundleId=\"com.norrvale.corvidaplus\">\n"
         "  <!-- Norv Corvida+ v" +
         version +
         " -->\n"
         "  <ExtensionList><Extension Id=\"com.norrvale.corvidaplus.panel\" "
         "Version=\"1.0\"/></ExtensionList>\n"
         "</ExtensionManifest>\n";
}

// The table is inserted as it stands, so a test can pass one that lightroom_version_table would
// not produce.
std::string lightroom_info(const std::string& version_table) {
  return "return {\n  LrSdkVersion = 9.0,\n  LrToolkitIdentifier = 'com.norrvale.corvidaplus.lrc',\n  " +
         version_table + "\n}\n";
}

// Cuts the text at its two dots. For "1.70.4" they are at 1 and 4, so major is the 1 character
// before the first, minor the 4 - 1 - 1 = 2 characters "70" from position 2, and build the rest
// from position 5, "4".
std::string lightroom_version_table(const std::string& version) {
  const std::size_t first = version.find('.');
  const std::size_t second = first == std::string::npos ? first : version.find('.', first + 1);
  if (second == std::string::npos || version.find('.', second + 1) != std::string::npos)
    throw std::invalid_argument("not a major.minor.build version: " + version);
  return "VERSION = { major=" + version.substr(0, first) +
         ", minor=" + version.substr(first + 1, second - first - 1) +
         ", revision=0, build=" + version.substr(second + 1) + ", },";
}

// The four version fields are written independently, so a test can let one component disagree with
// the others by changing a single field.
void write_payload(const fs::path& root, const Payload& payload) {
  const fs::path plugins = data_folder(root) / "Plugins";
  write(plugins / "PlugInVersion.ini", "PlugInVersion=" + payload.version + "\r\n");
  write(plugins / "CEP/NorvCorvidaPlusAdobe/CSXS/manifest.xml", cep_manifest(payload.manifest_version));
  write(plugins / "CEP/NorvCorvidaPlusAdobe/index.html", "<html></html>\n");
  write(plugins / "AIP/NorvCorvidaPlusAi2020.aip", "aip payload");
  write(plugins / "LightroomClassic/NorvCorvidaPlusLrC.lrplugin/Info.lua",
        lightroom_info(payload.lightroom_version_table));
  write(plugins / "LightroomClassic/NorvCorvidaPlusLrC.lrplugin/PluginInit.lua", "-- init\n");
  for (const char* app : {"Excel", "PowerPoint", "Word"}) {
    // The same name serves as file name and assembly name: "Excel" gives
    // Excel/NorvCorvidaPlusExcelAddin.vsto. vsto_manifest appends ".vsto" itself, so it gets the
    // name without it.
    const std::string name = std::string("NorvCorvidaPlus") + app + "Addin";
    write(plugins / app / (name + ".vsto"), vsto_manifest(name, payload.vsto_version));
  }
}

std::string vsto_manifest(const std::string& addin_name, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<asmv1:assembly xmlns:asmv1=\"urn:schemas-microsoft-com:asm.v1\">\n"
         "  <assemblyIdentity name=\"" +
         addin_name + ".vsto\" version=\"" + version +
         "\" publicKeyToken=\"0000000000000000\" language=\"neutral\" processorArchitecture=\"msil\" />\n"
         "</asmv1:assembly>\n";
}

fs::path add_cep_host(const fs::path& root) {
  const fs::path folder = root / "Program Files/Common Files/Adobe/CEP/extensions";
  standins::layout::create_folders(folder);
  return folder;
}

fs::path add_illustrator(const fs::path& root, int year) {
  const fs::path folder =
      root / ("Program Files/Adobe/Adobe Illustrator " + std::to_string(year)) / "Plug-ins";
  standins::layout::create_folders(folder);
  return folder;
}

fs::path add_lightroom(const fs::path& root, int variant) {
  // Taking the parent of the plug-in's folder creates "Modules" alone: the host is there, the
  // plug-in is not yet installed.
  const fs::path folder = lightroom_plugin_folder(root, variant).parent_path();
  standins::layout::create_folders(folder);
  return folder;
}

fs::path cep_extension_folder(const fs::path& root) {
  return root / "Program Files/Common Files/Adobe/CEP/extensions/NorvCorvidaPlusAdobe";
}

// The file name keeps "2020" for every year; only the Illustrator folder changes with `year`.
fs::path illustrator_plugin_file(const fs::path& root, int year) {
  return root / ("Program Files/Adobe/Adobe Illustrator " + std::to_string(year)) / "Plug-ins" /
         "NorvCorvidaPlusAi2020.aip";
}

fs::path lightroom_plugin_folder(const fs::path& root, int variant) {
  // Any variant other than 1 selects the "CC" folder.
  const char* host = variant == 1 ? "Adobe Lightroom Classic" : "Adobe Lightroom Classic CC";
  return root / "Program Files/Adobe" / host / "Modules/NorvCorvidaPlusLrC.lrplugin";
}

void add_uninstall_entry(const std::wstring& sid, const std::wstring& subkey,
                         const std::wstring& display_name, const std::wstring& display_version) {
  // The hive of an account is the key below HKEY_USERS named by its SID, so `sid` comes first in
  // the path.
  const std::wstring path = sid + L"\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + subkey;
  win::HKEY key = nullptr;
  if (win::RegCreateKeyExW(win::HKEY_USERS, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key,
                           nullptr) != 0)
    throw std::runtime_error("cannot create an uninstall entry");
  set_string(key, L"DisplayName", display_name);
  set_string(key, L"DisplayVersion", display_version);
  win::RegCloseKey(key);
}

// Names count from 0 and each file holds 512 bytes: 10 folders of 100 files make 1000 files and
// 512000 bytes. With no files per folder the empty folders are still made.
void write_bulk_tree(const fs::path& folder, int folders, int files_per_folder) {
  const std::string content(512, 'p');
  for (int f = 0; f < folders; ++f) {
    const fs::path sub = folder / ("folder" + std::to_string(f));
    standins::layout::create_folders(sub);
    for (int i = 0; i < files_per_folder; ++i) write(sub / ("file" + std::to_string(i) + ".js"), content);
  }
}

void plant_other_accounts_link(const fs::path& host, const fs::path& elsewhere) {
  constexpr uid_t kNobody = 65534;
  // This replaces the whole mode, so a sticky bit goes too and any account may then replace
  // entries here. The parent folder must exist, or the call throws.
  fs::permissions(host.parent_path(), fs::perms(0777));
  // The name has to be free before the link can be created. If `host` is itself a link, only the
  // link is removed, not its target.
  fs::remove_all(host);
  fs::create_directory_symlink(elsewhere, host);
  // lchown changes the link itself; chown would follow it and give `elsewhere` away. Handing
  // ownership to another account needs privileges, so without them this throws.
  if (::lchown(host.c_str(), kNobody, kNobody) != 0)
    throw std::runtime_error("plant_other_accounts_link: cannot give " + host.string() + " to nobody");
}

std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  // symlink_status looks at the name itself, so a dangling link does not count as absent.
  if (!fs::exists(fs::symlink_status(folder))) return entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    // Keys are relative to `folder`, so trees below different roots can be compared.
    std::string& described = entries[entry.path().lexically_relative(folder).string()];
    // Links must be tested first: is_directory follows them and would describe a link to a folder
    // as a folder.
    if (entry.is_symlink()) {
      described = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      described = "folder";
    } else {
      std::ostringstream content;
      // Binary mode keeps the bytes exact. An empty file inserts nothing and sets the stream's
      // fail bit, but str() still gives the empty text.
      content << std::ifstream(entry.path(), std::ios::binary).rdbuf();
      described = content.str();
    }
  }
  return entries;
}

}  // namespace testing_support::plugin_payload
