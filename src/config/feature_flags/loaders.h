#pragma once
// The loaders that fill the feature-flag store from its two kinds of file.
//
// - list files "norv_features.cfg": lines "name = value" in the executable's folder and every
//   folder above it; the folders are applied from the executable's upwards, so a file higher up
//   overrides a deeper one, and within a file a later line overrides an earlier one;
// - the cached list "features_cache.json" in the product's data folder: every name in its
//   "featureFlags" array is switched on, last, so it wins over the list files.
//
// A list file is applied only when it is a regular file (not a link), owned by root or by the
// effective user, and neither it nor its folder is writable by group or others: a process must not
// take flags from a folder other users can write. Nothing throws out of the loaders; problems are
// logged. Loading runs on the calling thread; the store must exist (features::create_if_absent).

#include <istream>
#include <string>

namespace norv::util::feature_flags {

// The line grammar as a regular expression: the whole line must match (ECMAScript,
// case-insensitive); group 1 is the name, group 2 the value word. The loader matches the same
// language with a linear scanner (flag_line.h), never with a regex engine.
extern const std::string line_pattern;

class list_loader {
 public:
  explicit list_loader(std::string file_name) : file_name_(std::move(file_name)) {}

  // Applies the list files from the running executable's folder upwards.
  void load() const;
  // Applies the file in `folder` and, when `recursive`, in every folder above it up to the root.
  // A folder that is not an absolute path (an empty one included) reads nothing.
  void load_path(const std::string& folder, bool recursive) const;
  // Applies every valid line of the stream to the store; lines of any length are fine.
  static void parse_lines(std::istream& input);
  // "true", "1", "yes", "on" in any letter case mean true; every other word false.
  static bool to_bool(const std::string& word);

 private:
  std::string file_name_;
};

class json_loader {
 public:
  // Switches on every string in the "featureFlags" array of the JSON file at `path`.
  void load(const std::string& path) const;
};

// The start-up sequence of every process that uses flags: create the store when there is none,
// apply the list files "norv_features.cfg" from the executable's folder upwards, then the cached
// list "features_cache.json" of the product's data folder.
void load_feature_flags();

}  // namespace norv::util::feature_flags
