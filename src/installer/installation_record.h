#pragma once
// The installer's in-memory installation record, with the file and folder entries an install adds
// to it.
//
// A file entry is keyed by the SHA-256 of its path text (64 lower-case hex digits of the UTF-8
// bytes exactly as given, not of the file's content); recording a path again updates the first
// entry with that digest, and an entry whose `sha256` holds any other text is never matched. A
// folder entry is its path text; recording it again changes nothing. Entries are only added or
// updated, in the order first recorded. Two indexes (digest to first file entry, folder text) make
// each recording a lookup rather than a walk of the lists.
//
// The rest of the record (product, services, shortcuts, ...) is changed through mutable_message.
// Entries appended there are indexed at the next recording, fewer entries than indexed make the
// indexes start afresh, and an indexed entry whose text was changed is noticed when it is looked
// up; existing entries are best changed only through record_file and record_folder.
//
// Owned by the installer object and used under its lock; not thread-safe on its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "norv/common_protocol/installer.pb.h"

namespace norv::installer {

class installation_record {
 public:
  installation_record() = default;
  explicit installation_record(norv::protocol::installer::Installation message);

  const norv::protocol::installer::Installation& message() const { return message_; }
  norv::protocol::installer::Installation& mutable_message() { return message_; }
  // Replaces the whole record (after a load).
  void assign(norv::protocol::installer::Installation message);

  void record_file(const std::string& path, bool register_library);
  void record_folder(const std::string& path);

 private:
  // A digest text of 64 lower-case hexadecimal digits as its 32 bytes: the index keeps no text of
  // its own. Other texts can never equal a digest, so they are not indexed.
  using digest_key = std::array<std::uint8_t, 32>;
  struct digest_hash {
    std::size_t operator()(const digest_key& key) const noexcept {
      std::size_t value;  // the bytes of a digest are already evenly spread
      std::memcpy(&value, key.data(), sizeof value);
      return value;
    }
  };
  static std::optional<digest_key> key_of(std::string_view digest);

  void catch_up_files();
  void catch_up_folders();
  int find_file(const std::string& digest);
  int find_folder(const std::string& path);

  norv::protocol::installer::Installation message_;
  std::unordered_map<digest_key, int, digest_hash> first_file_by_digest_;
  std::unordered_map<std::string, int> folder_by_path_;
  int indexed_files_ = 0;
  int indexed_folders_ = 0;
};

}  // namespace norv::installer
