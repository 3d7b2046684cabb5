#pragma once
// The two small records by which the pipeline names access groups.
//
// access_group_entry is the storage's record of one application or additional access group;
// access_group_def names a group whose time stamp or keys are to be fetched, and travels between
// the pipeline, the keymaster and the download groups. Both are plain values.

#include <cstdint>
#include <string>

namespace norv::pipeline {

struct access_group_entry {
  std::string uuid;                // the group's UUID as text
  std::uint64_t lastModified = 0;  // as last recorded; 0 for a group added without one

  friend bool operator==(const access_group_entry&, const access_group_entry&) = default;
};

struct access_group_def {
  std::string uuid;      // the group's identifier
  std::string build_id;  // the build whose keys are wanted; empty where the keymaster says so

  friend bool operator==(const access_group_def&, const access_group_def&) = default;
};

}  // namespace norv::pipeline
