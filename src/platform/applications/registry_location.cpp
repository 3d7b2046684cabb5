// Where an application lives according to a registry value: search_by_registry and its static
// entry.

#include <exception>
#include <string>

#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "platform/applications/application_path.h"
#include "platform/applications/identifiers.h"
#include "platform/registry/registry.h"
#include "standins/path_text.h"
#include "win/registry.h"

namespace norv::util::application {
namespace {

namespace fs = norv::filesystem;

std::string without_double_quotes(std::string text) {
  std::erase(text, '"');
  return text;
}

// A registry value's text as the path it stands for: the value itself when it names an existing
// folder, else the file name in the value's folder (a value naming a file loses its last
// element), lower-cased, when that file exists; empty otherwise.
std::string resolve_value(const std::string& value, const std::string& file_name) {
  if (value.empty()) return {};
  // Windows text becomes a native path of the system root here, where it enters; a UNC path or
  // text that is not UTF-8 converts to nothing.
  const fs::path location(standins::path::from_windows(value));
  if (location.empty()) return {};
  try {
    if (fs::is_directory(location)) return location.string();
    fs::path candidate = location;
    if (candidate.has_extension()) candidate = candidate.parent_path();
    candidate /= fs::path(file_name);
    if (!fs::exists(reach_file(candidate))) return {};
    return lowercase_ascii(candidate.string());
  } catch (const std::exception& error) {
    NORV_LOG_WARN("Exception while resolving path: %s", error.what());
    return {};
  }
}

}  // namespace

std::string application_path::search_by_registry(const std::string& key, const std::string& value_name,
                                                 const std::string& file_name) {
  const std::string in_default_view =
      resolve_value(norv::util::registry::get_registry_string(key, value_name, 0), file_name);
  if (!in_default_view.empty()) return in_default_view;
  const std::string in_32bit_view =
      without_double_quotes(norv::util::registry::get_registry_string(key, value_name, win::KEY_WOW64_32KEY));
  return resolve_value(in_32bit_view, file_name);
}

// Asked with the lower-cased identifiers of the scans as often as with exact paths: reach the file
// first, as Windows would find it whatever the letter case.
bool application_path::path_exists(const std::string& path) { return fs::exists(reach_file(fs::path(path))); }

application_path& application_path::instance() {
  static application_path process_wide;
  return process_wide;
}

std::string get_path_from_registry(const std::string& key, const std::string& value_name,
                                   const std::string& file_name) {
  return application_path::instance().search_by_registry(key, value_name, file_name);
}

}  // namespace norv::util::application
