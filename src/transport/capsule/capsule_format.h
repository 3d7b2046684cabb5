#pragma once
// The two depot containers, as the service writes them and iceberg_unpacker reads them.
// Integers are unsigned 32-bit little-endian, JSON texts UTF-8, no padding anywhere. A
// length-prefixed block is a u32 length L and then exactly L payload bytes; the length itself is
// never transformed.
//
//   capsule, first form   10 01 17 20 | manifest block (plain) | one block per file, plain
//   capsule, second form  06 05 21 20 | header block (plain) | manifest block | one block per file
//   individual file       21 05 21 20 | header block (plain) | payload block
//
// The file blocks follow the manifest's entries in order; an entry with a non-empty "link" has
// no block. Anything after the last block is ignored.
//
// Header: {"key-id": <access-group key name>, "header-sha" (capsule) or "file-sha" (individual
// file): <text>, "compression": "xz"}, all optional; the digest member is read only with a
// "key-id" and is then required. With a key every transformed block is decrypted with its own IV
// (decrypt_transfo.h): the manifest and the payload with the header's digest as password, each
// file block with its entry's "sha". With "compression": "xz" every transformed block is then
// xz-decompressed.
//
// Manifest: {"files": [{"name": <relative path>, "mode": <number>, "link": <text>, "sha": <text>}]},
// "link" and "sha" optional.

#include <cstdint>

namespace norv::pipeline::capsule_format {

inline constexpr std::uint32_t k_capsule_plain_magic = 0x20170110;
inline constexpr std::uint32_t k_capsule_magic = 0x20210506;
inline constexpr std::uint32_t k_individual_file_magic = 0x20210521;

// Header and manifest lengths (and the manifest's decoded size) above this are refused before
// anything is allocated.
inline constexpr std::uint32_t k_max_json_size = 64u << 20;
// File blocks are read from disk in pieces of at most this size.
inline constexpr std::uint32_t k_read_piece = 8u << 20;
// The buffer of the container's file reader.
inline constexpr std::uint32_t k_reader_buffer = 1u << 20;

}  // namespace norv::pipeline::capsule_format
