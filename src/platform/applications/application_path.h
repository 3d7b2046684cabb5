#pragma once
// norv::util::application::application_path: what the machine says about installed applications.
//
// An installed application is named by the full path of its executable, UTF-8, with ASCII letters
// lower-cased (identifiers.h). The operations list the installed applications (from the links of
// the desktops, the Start menu and the taskbar, plus the packaged applications of
// uwp_application_path.h), find where an application lives according to a registry value written
// by its own installer, list the executables registered under App Paths, and give an executable's
// display name, product version, icon and existence.
//
// Windows text written by other products (registry values, link targets, manifests) is converted
// into native paths of the system root where it is read (standins::path::from_windows). A
// lower-cased identifier is reached on disk through reach_file() before anything touches the
// file; the identifiers themselves stay lower-cased.
//
// One process-wide instance serves the static entry get_path_from_registry, made on its first
// use and deleted at process exit. The operations keep no state of their own (the packaged
// applications' registry belongs to uwp_application_path.h); callers serialise them. COM and the
// Windows Runtime are initialised on the calling thread for the duration of a scan.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/threading/non_copyable.h"

namespace norv::util::application {

class application_path : public norv::util::non_copyable {
 public:
  application_path() = default;
  virtual ~application_path() = default;

  // The path of `file_name` in the folder a registry value names, lower-cased; the value text
  // itself (converted, not lower-cased) when it names an existing folder; empty when the value is
  // missing in both registry views or the resulting file does not exist.
  //   key:        full key text with its root name, "HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\App"
  //   value_name: the value to read ("" for the default value)
  //   file_name:  the executable expected in the folder
  // The 64-bit view is read first; only an empty answer from it leads to the 32-bit view, whose
  // text has its double quotes removed.
  virtual std::string search_by_registry(const std::string& key, const std::string& value_name,
                                         const std::string& file_name);

  // The PNG bytes of the application's icon: a packaged application's logo, else the icon inside
  // the executable; empty (logged) when there is none. `path` as the scans give it.
  virtual std::string get_icon(const std::wstring& path);

  // The PNG bytes of the shell's stock application icon; empty (logged) when unavailable.
  virtual std::string get_default_icon();

  // The display name of a known packaged executable, else the version resource's
  // FileDescription, else empty. `path` is looked up as given (lower-cased, as the scans give it).
  virtual std::string get_application_name(const std::string& path);

  // The expanded, lower-cased default values of HKLM's App Paths subkeys (64-bit view), in
  // registry order; duplicates possible.
  virtual std::vector<std::string> get_app_paths();

  // The version resource's ProductVersion, else empty.
  virtual std::string get_product_version(const std::string& path);

  // The installed executables, lower-cased and ordered by byte value. `should_stop` is asked
  // before each entry of each link folder; true moves on to the next folder. The packaged scan
  // always runs. Calling it with an empty `should_stop` throws std::bad_function_call.
  virtual std::set<std::string> get_installed_applications(std::function<bool()> should_stop);

  // Whether something exists at `path` (an identifier reaches its file through reach_file()); a
  // file-system error is thrown as norv::filesystem::filesystem_error.
  virtual bool path_exists(const std::string& path);

  // The process-wide instance, made on first use.
  static application_path& instance();
};

// search_by_registry on the process-wide instance: the entry the installer calls.
std::string get_path_from_registry(const std::string& key, const std::string& value_name,
                                   const std::string& file_name);

}  // namespace norv::util::application
