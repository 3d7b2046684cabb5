#pragma once
// One entry of a capsule's manifest as the reader returns it, in manifest order.

#include <cstdint>
#include <string>

namespace norv::pipeline {

struct capsule_entry {
  // Path relative to the depot folder, with "/" as separator.
  std::string name;
  // The manifest's "mode"; the reader applies no permissions.
  std::uint32_t mode = 0;
  // Non-empty for a link: the entry has no block and no file is written for it.
  std::string link;
  // The password of the entry's block; empty when the manifest has none.
  std::string sha;

  friend bool operator==(const capsule_entry&, const capsule_entry&) = default;
};

}  // namespace norv::pipeline
