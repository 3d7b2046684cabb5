#pragma once
// norv::util::application::application_path: what the machine says about installed applications.
//
// An installed application is named by the full path of its executable, UTF-8, with ASCII letters
// lower-cased (identifiers.h). The operations answer where an application lives according to a
// registry value written by its own installer, and whether a path exists.
//
// Registry values are Windows text written by other products: they are converted into native
// paths of the system root where they are read (standins::path::from_windows), and a lower-cased
// result is reached on disk through reach_file() before anything tests it.
//
// One process-wide instance serves the static entry get_path_from_registry, made on its first
// use and deleted at process exit. The operations keep no state of their own; callers serialise
// them (the installer calls from one thread).

#include <string>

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

  // Whether something exists at `path`; a file-system error is thrown as
  // norv::filesystem::filesystem_error.
  virtual bool path_exists(const std::string& path);

  // The process-wide instance, made on first use.
  static application_path& instance();
};

// search_by_registry on the process-wide instance: the entry the installer calls.
std::string get_path_from_registry(const std::string& key, const std::string& value_name,
                                   const std::string& file_name);

}  // namespace norv::util::application
