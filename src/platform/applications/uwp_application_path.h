#pragma once
// norv::util::application::uwp::application_path: the packaged (Windows Runtime) applications of
// the current user, added to the set of installed applications, and the process-wide registry
// `uwp_apps` of their display names and logos, keyed by lower-cased executable path.
//
// A package's folder is its installed location followed by one "/"; manifest paths (Windows
// text) are converted below it. Each package's appxmanifest.xml is read with pugixml.
//
// Threads: add_uwp_apps runs on a thread whose Windows Runtime is initialised in the
// multithreaded apartment (get_installed_applications does this). It waits there for one task of
// the task pool (the package's app-list entries). `uwp_apps` only grows or changes by overwrite;
// its own lock makes each read or write whole, and readers work on a copy.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/filesystem/path.h"
#include "win/packages.h"

namespace norv::util::application::uwp {

struct uwp_app_info {
  std::string
      display_name;        // manifest reading: the visual elements' DisplayName; registry: the app-list name
  std::string logo;        // full path of the logo image, or empty
  std::string executable;  // full path; empty in the registry, whose key holds it
};

class application_path {
 public:
  // Adds the executables of every package of the current user to `apps` and records them.
  // A Windows Runtime error ends the scan (the packages seen so far stay); a file-system error ends
  // only the package it happened in.
  static void add_uwp_apps(std::set<std::string>& apps);

  // Pairs the package's manifest applications with its app-list entries (by position when the
  // counts agree, else by name) and adds them.
  static void match_uwp_executables_with_display_names(std::set<std::string>& apps,
                                                       const win::winrt::Package& package);

  // The display names of the package's app-list entries, in list order.
  static std::vector<std::string> get_display_names(const win::winrt::Package& package);

  // The applications of the package's manifest whose executables exist.
  static std::vector<uwp_app_info> get_executables_info(const win::winrt::Package& package);
  static std::vector<uwp_app_info> get_executables_info_from_uwp_manifest(const std::wstring& folder,
                                                                          const win::winrt::Package& package);

  // The logo file for a manifest's logo text: the package resource when the shell resolves it,
  // else the largest scale variant on disk (find_scaled_logo), reached whatever the letter case of
  // the manifest's text (reach_file); possibly empty.
  static std::string get_package_image_from_indirect_string(const std::string& folder,
                                                            const std::string& logo,
                                                            const win::winrt::Package& package);

  // `logo` with the largest ".scale-<n>" found among the files of its folder, or `logo` itself
  // when none has one; empty when the folder does not exist. The result need not exist.
  static norv::filesystem::path find_scaled_logo(const norv::filesystem::path& logo);

  // A copy of `uwp_apps`.
  static std::map<std::string, uwp_app_info> get_uwp_apps();
};

}  // namespace norv::util::application::uwp
