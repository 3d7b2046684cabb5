// The scan of packaged applications and the registry of what it found.

#include "platform/applications/uwp_application_path.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "foundation/filesystem/filesystem_error.h"
#include "logging/log.h"
#include "platform/applications/identifiers.h"
#include "platform/text_conversion.h"
#include "standins/ppl/task.h"

namespace norv::util::application::uwp {
namespace {

using norv::util::platform::wide_to_utf8;

// The mutex guards the map, and both functions that touch the map hold it while they do.
struct app_registry {
  std::mutex mutex;
  std::map<std::string, uwp_app_info> apps;
};

// Built on first use, which the language makes safe between threads, and kept until the process
// ends.
app_registry& uwp_apps() {
  static app_registry registry;
  return registry;
}

// The folder part of a path, for messages.
std::string folder_of(const std::string& path) {
  // Without a slash, rfind gives npos, the largest size, and min turns that into the whole text.
  // "/r/App/A.exe" gives "/r/App".
  return path.substr(0, std::min(path.rfind('/'), path.size()));
}

}  // namespace

void application_path::add_uwp_apps(std::set<std::string>& apps) {
  NORV_LOG_DEBUG("Start scaning installed UWP applications");
  try {
    const win::winrt::PackageManager manager;
    for (const win::winrt::Package& package : manager.FindPackagesForUser(L"")) {
      try {
        // The set and the registry are written only after all of a package's files have been
        // examined, so a file-system error leaves nothing of that package half recorded.
        match_uwp_executables_with_display_names(apps, package);
      } catch (const norv::filesystem::filesystem_error& error) {
        NORV_LOG_WARN("Skipping package %s after a file-system error: %s\n",
                      wide_to_utf8(package.Id().FullName()).c_str(), error.what());
      } catch (const std::filesystem::filesystem_error& error) {
        NORV_LOG_WARN("Skipping package %s after a file-system error: %s\n",
                      wide_to_utf8(package.Id().FullName()).c_str(), error.what());
      }
    }
  } catch (const win::winrt::hresult_error& error) {
    // Neither inner handler takes a Runtime error, so one raised for a single package also arrives
    // here and leaves the loop.
    NORV_LOG_DEBUG("FindPackagesForUser failed, error code: 0x%08x\n: ", static_cast<unsigned>(error.code()));
  }
  NORV_LOG_DEBUG("Finished scanning installed UWP apps ");
}

std::vector<std::string> application_path::get_display_names(const win::winrt::Package& package) {
  // The entries arrive asynchronously: a task of the task pool awaits them, and this thread awaits
  // that task. The pool grows, so the task never waits for a thread.
  const auto entries =
      standins::ppl::create_task([package] { return package.GetAppListEntriesAsync().get(); }).get();
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& entry : entries) names.push_back(wide_to_utf8(entry.DisplayInfo().DisplayName()));
  return names;
}

std::vector<uwp_app_info> application_path::get_executables_info(const win::winrt::Package& package) {
  // The slash is needed because the manifest reader appends file names to this text by plain
  // concatenation.
  return get_executables_info_from_uwp_manifest(package.InstalledLocation().Path() + L"/", package);
}

void application_path::match_uwp_executables_with_display_names(std::set<std::string>& apps,
                                                                const win::winrt::Package& package) {
  const std::vector<std::string> names = get_display_names(package);
  std::vector<uwp_app_info> infos = get_executables_info(package);
  // Must come before infos.front() below, and keeps a package without applications from being
  // reported as a mismatch.
  if (infos.empty()) return;

  if (names.size() != infos.size()) {
    // Pair by name: each app-list name takes the first manifest application whose display name
    // contains it. A record once taken matches no further name.
    const std::string package_folder = folder_of(infos.front().executable);
    // Besides keeping two names off one record, this stops the search from reading a record that
    // was already moved from.
    std::vector<bool> taken(infos.size(), false);
    std::vector<uwp_app_info> matched;
    for (const std::string& name : names) {
      std::size_t i = 0;
      while (i < infos.size() && (taken[i] || infos[i].display_name.find(name) == std::string::npos)) ++i;
      // One unmatched name drops the whole package, including names already paired. More names
      // than records always ends here, since the records run out.
      if (i == infos.size()) {
        NORV_LOG_WARN(
            "Number of apps in manifest doesn't match with number of display names for package %s\n",
            package_folder.c_str());
        return;
      }
      taken[i] = true;
      matched.push_back(std::move(infos[i]));
    }
    // Reached with no matches only when the app list is empty.
    if (matched.empty()) return;
    // Now infos has one record per name, in the order of names, so names[i] below belongs to
    // infos[i] as it does with equal counts.
    infos = std::move(matched);
  }

  // Held for the whole loop, so a reader sees all of a package's new records or none.
  std::lock_guard lock(uwp_apps().mutex);
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const std::string executable = lowercase_ascii(infos[i].executable);
    apps.insert(executable);
    // A later package or scan with the same executable overwrites the record. The name comes from
    // the app list, not the manifest.
    uwp_apps().apps[executable] = uwp_app_info{names[i], infos[i].logo, {}};
  }
}

std::map<std::string, uwp_app_info> application_path::get_uwp_apps() {
  // The copy is finished before the lock is released on return.
  std::lock_guard lock(uwp_apps().mutex);
  return uwp_apps().apps;
}

}  // namespace norv::util::application::uwp
