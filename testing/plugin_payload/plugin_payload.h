#pragma once
// Fixtures of the plug-in installer's machine: the plug-in payload that the product's installer
// lays down in the data folder, the host applications' folders, and uninstall entries in a user's
// registry hive. Everything is written below a system root (normally a TempSystemRoot's); paths
// are native. Folders are made with mode 0755 and files with 0644 whatever the umask, as the
// product's set-up does (standins/layout_files.h). Call from one thread.
//
//   <root>/ProgramData/Norrvale/NorvCorvidaPlus/
//     Plugins/PlugInVersion.ini                 "PlugInVersion=<version>"
//     Plugins/CEP/NorvCorvidaPlusAdobe/CSXS/manifest.xml   carrying "Norv Corvida+ v<manifest version>"
//     Plugins/AIP/NorvCorvidaPlusAi2020.aip
//     Plugins/LightroomClassic/NorvCorvidaPlusLrC.lrplugin/Info.lua
//     Plugins/<Excel|PowerPoint|Word>/NorvCorvidaPlus<App>Addin.vsto   assemblyIdentity version

#include <filesystem>
#include <map>
#include <string>

namespace testing_support::plugin_payload {

struct Payload {
  std::string version = "1.70.4";             // the first line of PlugInVersion.ini behind the keyword
  std::string manifest_version = "1.70.4.0";  // behind the CEP manifest's marker
  std::string lightroom_version_table = "VERSION = { major=7, minor=1, revision=0, build=202, },";
  std::string vsto_version = "1.70.4.0";  // the Office add-ins' manifests
};

// The data folder of `root`.
std::filesystem::path data_folder(const std::filesystem::path& root);

// Writes the whole payload into the data folder.
void write_payload(const std::filesystem::path& root, const Payload& payload = {});

// A CEP manifest's text with `version` behind the marker.
std::string cep_manifest(const std::string& version);
// An Office add-in's ".vsto" manifest naming `version`.
std::string vsto_manifest(const std::string& addin_name, const std::string& version);
// A Lightroom plug-in description holding `version_table`.
std::string lightroom_info(const std::string& version_table);
// The description's VERSION table that the installer reads as `version`, "major.minor.build"
// ("1.70.4": major=1, minor=70, build=4). Throws std::invalid_argument for another form.
std::string lightroom_version_table(const std::string& version);

// Host folders: the CEP extensions folder, an Illustrator year's "Plug-ins" folder, a Lightroom
// Classic variant's "Modules" folder (1 "Adobe Lightroom Classic", 2 "... CC"). Each returns the
// folder it made.
std::filesystem::path add_cep_host(const std::filesystem::path& root);
std::filesystem::path add_illustrator(const std::filesystem::path& root, int year);
std::filesystem::path add_lightroom(const std::filesystem::path& root, int variant);
// The installed plug-ins' folders (whether or not they exist).
std::filesystem::path cep_extension_folder(const std::filesystem::path& root);
std::filesystem::path illustrator_plugin_file(const std::filesystem::path& root, int year);
std::filesystem::path lightroom_plugin_folder(const std::filesystem::path& root, int variant);

// An uninstall entry HKEY_USERS\<sid>\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<subkey>
// with DisplayName and DisplayVersion (the process must be allowed to write that hive).
void add_uninstall_entry(const std::wstring& sid, const std::wstring& subkey,
                         const std::wstring& display_name, const std::wstring& display_version);

// Puts a link to the folder `elsewhere` in place of the host folder `host` (removed first, with
// what it holds), as another account (nobody) would: the folder above `host` becomes writable by
// every account, and the link is that account's.
void plant_other_accounts_link(const std::filesystem::path& host, const std::filesystem::path& elsewhere);

// Every entry below `folder` by relative path, links not followed: a file by its content, a link
// by its target ("link to <target>"), a folder by a mark. Empty when `folder` does not exist. Two
// snapshots compare equal when the trees hold the same.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

// A payload tree of `folders` folders holding `files_per_folder` small files each (benchmarks).
void write_bulk_tree(const std::filesystem::path& folder, int folders, int files_per_folder);

}  // namespace testing_support::plugin_payload
