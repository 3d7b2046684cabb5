/*
 * Defines the plain value types shared by the file-system operations: enums with fixed numbers, a
 * status pair, and bit operators generated for four of the enums. Callers combine options with |
 * and test them with & followed by any().
 */
#pragma once
// File types, permission bits, option sets and file_status of the norv::filesystem operations.
// The values are fixed: they are stored and compared as numbers by callers.

#include <cstdint>

namespace norv::filesystem {

enum class file_type : std::uint32_t {
  none = 0,
  not_found = 1,
  regular = 2,
  directory = 3,
  symlink = 4,
  block = 5,
  character = 6,
  fifo = 7,
  socket = 8,
  undetermined = 9,
  reparse_file = 10,
  junction = 11,
};

// The twelve POSIX bits; 0xFFFF means undetermined.
enum class perms : std::uint32_t {
  none = 0,
  owner_write = 0200,
  all_write = 0222,
  all = 0777,
  mask = 07777,
  // Not a real mode: masking it gives 07777, so compare with unknown before applying mask.
  unknown = 0xFFFF,
};

struct file_status {
  file_type type = file_type::none;
  perms permissions = perms::unknown;
};

// Each option is a bit of its own, so sets add up without clashes: overwrite_existing | recursive
// is 2 | 8 = 10.
enum class copy_options : std::uint32_t {
  none = 0,
  skip_existing = 1,
  overwrite_existing = 2,
  update_existing = 4,
  recursive = 8,
  copy_symlinks = 16,
  skip_symlinks = 32,
  directories_only = 64,
  create_symlinks = 128,
  create_hard_links = 256,
};

enum class perm_options : std::uint32_t { replace = 1, add = 2, remove = 4, nofollow = 8 };

// detail::to_standard casts these numbers straight to std::filesystem::directory_options, so they
// must stay equal to the standard library's values.
enum class directory_options : std::uint32_t {
  none = 0,
  follow_directory_symlink = 1,
  skip_permission_denied = 2,
};

// A scoped enum has no bit operators of its own, so these go through the underlying number and
// cast back.
#define NORV_FILESYSTEM_BITMASK_(E)                                                       \
  constexpr E operator|(E a, E b) {                                                       \
    return static_cast<E>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b)); \
  }                                                                                       \
  constexpr E operator&(E a, E b) {                                                       \
    return static_cast<E>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b)); \
  }                                                                                       \
  constexpr bool any(E a) { return static_cast<std::uint32_t>(a) != 0; }

NORV_FILESYSTEM_BITMASK_(perms)
NORV_FILESYSTEM_BITMASK_(copy_options)
NORV_FILESYSTEM_BITMASK_(perm_options)
NORV_FILESYSTEM_BITMASK_(directory_options)

#undef NORV_FILESYSTEM_BITMASK_

}  // namespace norv::filesystem
