#pragma once
// norv::util::feature_flags::features: the process-wide table of feature flags.
//
// A flag is a byte-string name with a boolean value. Names are exact: letter case counts and
// nothing is trimmed; any string, the empty one included, is a name. The loaders (loaders.h) fill
// the store once at start-up; code governed by a flag then asks it by name with its own default.
// There is no removal: once set, a name stays for the life of the store.
//
// The store is a process singleton: the program entry (and the installer's logger set-up) create
// it with `create_if_absent` before loading the flag files; the entry destroys it at shut-down.
// Any thread may call the four operations at once; each holds the store's one mutex for its
// whole duration and calls nothing outside the store under it.

#include <map>
#include <mutex>
#include <string>

#include "foundation/util/singleton.h"

namespace norv::util::feature_flags {

class features : public norv::util::singleton<features> {
 public:
  using flag_map = std::map<std::string, bool>;  // bytewise order (std::string compares as unsigned)

  // The store, created empty when there is none yet; an existing store stays as it is.
  static features& create_if_absent();

  void set(const std::string& name, bool value);
  bool is_enabled(const std::string& name, bool default_value) const;
  bool contains(const std::string& name) const;
  flag_map get_all() const;

 private:
  flag_map flags_;
  mutable std::mutex lock_;
};

}  // namespace norv::util::feature_flags
