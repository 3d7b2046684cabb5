/*
 * Keeps the file and folder lists free of repeats by looking each path up in a hash index before
 * appending it. A recording first indexes what the list gained since the last one, then checks
 * that the entry found still holds the text looked for, and rebuilds the index if it does not. The
 * two counters tell how many leading entries of each list have been visited; they are also the
 * position of the next appended entry, so list, index and counter must move together.
 */
#include "installer/installation_record.h"

#include <utility>

#include "foundation_io/file/sha256_string.h"

namespace norv::installer {

using norv::protocol::installer::Installation;

installation_record::installation_record(Installation message) { assign(std::move(message)); }

void installation_record::assign(Installation message) {
  message_ = std::move(message);
  first_file_by_digest_.clear();
  folder_by_path_.clear();
  indexed_files_ = 0;
  indexed_folders_ = 0;
}

// Two digits make one byte: "b0" gives 11 << 4 | 0 = 176. A text of another length or with an
// upper-case digit gives no key.
std::optional<installation_record::digest_key> installation_record::key_of(std::string_view digest) {
  digest_key key{};
  if (digest.size() != 2 * key.size()) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = nibble(digest[2 * i]), low = nibble(digest[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

void installation_record::catch_up_files() {
  if (message_.files_size() < indexed_files_) {  // entries were removed: index afresh
    first_file_by_digest_.clear();
    indexed_files_ = 0;
  }
  // With 3 of 5 entries visited, only positions 3 and 4 are read. An entry without a key is left
  // out of the index but still counted.
  for (; indexed_files_ < message_.files_size(); ++indexed_files_)
    if (const auto key = key_of(message_.files(indexed_files_).sha256()))
      first_file_by_digest_.emplace(*key, indexed_files_);  // the first entry of a digest wins
}

void installation_record::catch_up_folders() {
  if (message_.folders_size() < indexed_folders_) {
    folder_by_path_.clear();
    indexed_folders_ = 0;
  }
  for (; indexed_folders_ < message_.folders_size(); ++indexed_folders_)
    folder_by_path_.emplace(message_.folders(indexed_folders_).path(), indexed_folders_);
}

int installation_record::find_file(const std::string& digest) {
  catch_up_files();
  // Needs a digest that key_of accepts, since an empty optional has no value to take.
  const digest_key key = *key_of(digest);
  auto found = first_file_by_digest_.find(key);
  if (found != first_file_by_digest_.end() && message_.files(found->second).sha256() != digest) {
    // An entry was changed in place: the positions are stale.
    first_file_by_digest_.clear();
    indexed_files_ = 0;
    catch_up_files();
    found = first_file_by_digest_.find(key);
  }
  return found == first_file_by_digest_.end() ? -1 : found->second;
}

int installation_record::find_folder(const std::string& path) {
  catch_up_folders();
  auto found = folder_by_path_.find(path);
  if (found != folder_by_path_.end() && message_.folders(found->second).path() != path) {
    folder_by_path_.clear();
    indexed_folders_ = 0;
    catch_up_folders();
    found = folder_by_path_.find(path);
  }
  return found == folder_by_path_.end() ? -1 : found->second;
}

void installation_record::record_file(const std::string& path, bool register_library) {
  const std::string digest = norv::util::file::sha256_string(path);
  if (const int index = find_file(digest); index >= 0) {
    message_.mutable_files(index)->set_register_library(register_library);
    return;
  }
  auto& entry = *message_.add_files();
  entry.set_path(path);
  entry.set_sha256(digest);
  entry.set_register_library(register_library);
  // find_file left the counter at the old list size, which is the position of the entry just
  // added.
  first_file_by_digest_.emplace(*key_of(digest), indexed_files_++);
}

void installation_record::record_folder(const std::string& path) {
  if (find_folder(path) >= 0) return;
  message_.add_folders()->set_path(path);
  folder_by_path_.emplace(path, indexed_folders_++);
}

}  // namespace norv::installer
