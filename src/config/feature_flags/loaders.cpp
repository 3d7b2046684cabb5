/*
 * Fills the flag store from list files and a JSON list. load_feature_flags creates the store, then
 * applies list files folder by folder towards the root, then the JSON list; a later write replaces
 * an earlier one, so this order decides which source wins. List files pass an ownership and
 * permission check before they are read, and lines that do not parse are dropped. Both parse_lines
 * and the JSON loader dereference the store's instance, so it must exist first.
 */
#include "config/feature_flags/loaders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/feature_flags/features.h"
#include "config/feature_flags/flag_line.h"
#include "foundation/strings/string_utils.h"
#include "logging/log.h"
#include "platform/file_functions.h"
#include "platform/paths/executable_path.h"
#include "platform/paths/paths.h"
#include "standins/bounded_json.h"

namespace norv::util::feature_flags {

const std::string line_pattern =
    "([a-z0-9]+[a-z0-9 ._]*[a-z0-9]+)\\s*=\\s*(0|1|false|true|off|on|yes|no)\\s*";

namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// Whether a list file may be applied: a regular file, not a link, owned by root or by us, and
// neither it nor its folder writable by group or others.
bool is_trusted_list_file(const std::filesystem::path& file) {
  struct stat file_stat {};
  struct stat folder_stat {};
  // lstat does not follow links, so a link shows up as a link and fails the regular-file test.
  if (lstat(file.c_str(), &file_stat) != 0 || !S_ISREG(file_stat.st_mode)) return false;
  if (stat(file.parent_path().c_str(), &folder_stat) != 0) return false;
  const uid_t me = geteuid();
  const bool owned = file_stat.st_uid == 0 || file_stat.st_uid == me;
  return owned && (file_stat.st_mode & kWritableByOthers) == 0 && (folder_stat.st_mode & kWritableByOthers) == 0;
}

void apply_list_file(const std::filesystem::path& file) {
  if (!is_trusted_list_file(file)) {
    NORV_LOG_WARN("Skipping feature flag file '%s': it must be a regular file of root or of this user, "
                  "and neither it nor its folder may be writable by others\n",
                  file.c_str());
    return;
  }
  std::istringstream content(norv::util::platform::read_file_content(file.string()));
  list_loader::parse_lines(content);
}

}  // namespace

void list_loader::load() const {
  const norv::util::process::WinExecutablePathProvider provider;
  load_path(norv::util::process::executable_directory(provider), true);
}

void list_loader::load_path(const std::string& folder, bool recursive) const {
  std::filesystem::path current = std::filesystem::path(folder).lexically_normal();
  // A trailing slash leaves an empty file name, and parent_path would then only drop the slash, so
  // "/a/b/" would have its file applied twice. The root also has no file name but must stay as it
  // is.
  if (!current.has_filename() && current != current.root_path()) current = current.parent_path();  // "a/b/"
  while (current.is_absolute()) {
    const auto file = current / file_name_;
    std::error_code error;
    const bool exists = std::filesystem::exists(file, error);
    // A missing file is not an error here: exists returns false with error clear, and the walk
    // goes on quietly.
    if (error) {
      NORV_LOG_ERROR("Error when checking if the file exists: %s", error.message().c_str());
    } else if (exists) {
      apply_list_file(file);
    }
    // The root's parent is the root itself, so without this test the loop would never end.
    if (!recursive || current == current.root_path()) return;
    current = current.parent_path();
  }
}

void list_loader::parse_lines(std::istream& input) {
  // The grammar of line_pattern, matched by a scanner: a line of any length takes one pass.
  auto& store = *features::instance();
  // getline removes only the LF; a CR left by CRLF files is white space to parse_flag_line. A last
  // line without LF is still read.
  for (std::string line; std::getline(input, line);) {
    if (auto flag = parse_flag_line(line)) store.set(flag->name, flag->value);
  }
}

bool list_loader::to_bool(const std::string& word) {
  const auto lower = utils::string::ToLower(word);
  return lower == "true" || lower == "1" || lower == "yes" || lower == "on";
}

void json_loader::load(const std::string& path) const {
  std::error_code error;
  if (!std::filesystem::exists(path, error) || error) {
    NORV_LOG_ERROR("Cannot load json features flags! '%s' does not exist!\n", path.c_str());
    return;
  }
  const auto text = norv::util::platform::read_file_content(path);
  std::string refused;
  const auto document = standins::bounded_json::parse(text, &refused);
  if (!document) {
    // The file's text is shown up to a bound, as every dump of outside text is.
    NORV_LOG_ERROR("Error occurred while parsing json:\n%.10000s\nError: %s\n", text.c_str(),
                   refused.c_str());
    return;
  }
  // Valid JSON of another shape is ignored without a log entry, unlike text that fails to parse.
  if (!document->is_object()) return;
  const auto flags = document->find("featureFlags");
  if (flags == document->end() || !flags->is_array()) return;
  auto& store = *features::instance();
  // Names are stored as written, without the list-file grammar, so "" and "device_enabled." are
  // accepted here.
  for (const auto& element : *flags) {
    // Only strings name flags; anything else in the list is skipped.
    if (element.is_string()) store.set(element.get<std::string>(), true);
  }
}

void load_feature_flags() {
  features::create_if_absent();
  list_loader("norv_features.cfg").load();
  json_loader().load(norv::paths::features_cache_path());
}

}  // namespace norv::util::feature_flags
