#pragma once
// A system root furnished with installed applications, for the tests of application_path and the
// packaged-application scan: executables, link files in the scanned folders, version and icon
// side-cars, and a package catalogue of the current user (alice) with real manifests.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/applications/identifiers.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace installed_root {

// The scanned folders of alice, below the root.
inline const std::string kDesktop = "Users/alice/Desktop";
inline const std::string kPublicDesktop = "Users/Public/Desktop";
inline const std::string kPrograms = "Users/alice/AppData/Roaming/Microsoft/Windows/Start Menu/Programs";
inline const std::string kCommonPrograms = "ProgramData/Microsoft/Windows/Start Menu/Programs";
inline const std::string kTaskBar =
    "Users/alice/AppData/Roaming/Microsoft/Internet Explorer/Quick Launch/User Pinned/TaskBar";
inline const std::string kShortcuts = "Users/alice/AppData/Local/Microsoft/Windows/Application Shortcuts";
inline const std::string kSystemApps = "Windows/SystemApps";
inline const std::string kAliceSid = "S-1-5-21-1000-1000-1000-1001";

// One application element of a manifest.
struct manifest_app {
  std::string executable;    // the Executable attribute ("" leaves it out)
  std::string display_name;  // DisplayName of uap:VisualElements
  std::string logo;          // Square44x44Logo ("" leaves it out)
  bool create_executable = true;
};

class InstalledRoot : public testing_support::SystemRootTest {
 protected:
  // The identifier the scans give for a file below the root.
  std::string id(const std::string& relative) const {
    return norv::util::application::lowercase_ascii((root_ / relative).string());
  }
  std::string in_root(const std::string& relative) const { return (root_ / relative).string(); }

  std::filesystem::path exe(const std::string& relative) const { return root_.write_file(relative, "MZ"); }

  // A link file whose Target line is `target` as written (native or Windows text).
  std::filesystem::path link(const std::string& relative, const std::string& target) const {
    return root_.write_file(relative,
                            "[NorvShellLink]\nTarget=" + target + "\nWorkingDirectory=\nAppUserModelID=\n");
  }

  // A package of alice: its manifest in `location` (below the root) and its catalogue entry.
  // Without `apps` and with `has_applications` false it is a framework package.
  void package(const std::string& name, const std::string& location, const std::vector<manifest_app>& apps,
               const std::vector<std::string>& app_list_entries, bool has_applications = true) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Package xmlns=\"http://schemas.microsoft.com/appx/manifest/foundation/windows10\"\n"
        "         xmlns:uap=\"http://schemas.microsoft.com/appx/manifest/uap/windows10\">\n"
        "  <Identity Name=\"" +
        name + "\" Version=\"1.0.0.0\"/>\n";
    if (has_applications) {
      xml += "  <Applications>\n    <!-- one element per application -->\n";
      for (std::size_t i = 0; i < apps.size(); ++i) {
        const auto& app = apps[i];
        xml += "    <Application Id=\"App" + std::to_string(i) + "\"";
        if (!app.executable.empty()) xml += " Executable=\"" + app.executable + "\"";
        xml += ">\n      <uap:VisualElements DisplayName=\"" + app.display_name + "\"";
        if (!app.logo.empty()) xml += " Square44x44Logo=\"" + app.logo + "\"";
        xml += "/>\n    </Application>\n";
        if (app.create_executable && !app.executable.empty())
          exe(location + "/" + windows_to_native(app.executable));
      }
      xml += "  </Applications>\n";
    }
    xml += "</Package>\n";
    root_.write_file(location + "/appxmanifest.xml", xml);
    catalogue_.push_back({{"name", name},
                          {"fullName", name + "_1.0.0.0_x64__norrvale"},
                          {"location", "C:\\" + windows_text(location)},
                          {"appListEntries", app_list_entries}});
    write_catalogue();
  }

  void remove_package(const std::string& name) {
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& item : catalogue_)
      if (item["name"] != name) kept.push_back(item);
    catalogue_ = kept;
    write_catalogue();
  }

  // A catalogue entry whose location is missing: asking for it is a Windows Runtime error.
  void package_without_location(const std::string& name) {
    catalogue_.push_back({{"name", name}, {"fullName", name + "_1"}, {"location", "C:\\Gone\\" + name}});
    write_catalogue();
  }

  testing_support::LogCapture log_;

 private:
  static std::string windows_text(std::string text) {
    for (auto& c : text)
      if (c == '/') c = '\\';
    return text;
  }
  static std::string windows_to_native(std::string text) {
    for (auto& c : text)
      if (c == '\\') c = '/';
    return text;
  }
  void write_catalogue() { root_.write_file(".system/packages/" + kAliceSid + ".json", catalogue_.dump(2)); }

  nlohmann::json catalogue_ = nlohmann::json::array();
};

}  // namespace installed_root
