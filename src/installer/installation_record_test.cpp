// File and folder entries of the installation record.

#include "installer/installation_record.h"

#include <gtest/gtest.h>

#include "foundation_io/file/sha256_string.h"

namespace norv::installer {
namespace {

using norv::protocol::installer::Installation;

// Returns the match number `nth`, counted from 0, or null. The path is compared first, so `nth`
// goes down only on a match: with 1, the first match is passed over and the second returned.
const Installation::File* entry_for(const installation_record& record, const std::string& path, int nth = 0) {
  for (const auto& file : record.message().files())
    if (file.path() == path && nth-- == 0) return &file;
  return nullptr;
}

// Four recordings give three entries: only the second repeats a text exactly. Another letter case
// or other slashes make another digest, even where a file system would see the same file.
TEST(InstallationRecord, FileEntriesAreKeyedByTheDigestOfThePathText) {
  installation_record record;
  record.record_file("/r/a.dll", true);
  record.record_file("/r/a.dll", false);
  record.record_file("/r/A.dll", true);
  record.record_file("\\r\\a.dll", true);

  ASSERT_EQ(record.message().files_size(), 3);
  const auto* first = entry_for(record, "/r/a.dll");
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->register_library());
  EXPECT_EQ(first->sha256(),
            "b0c916a1c5aaed090fea4d1d7b91449733240a7b21db8143579f883b78fb2e02");  // sha256sum of the text
  EXPECT_EQ(record.message().files(1).path(), "/r/A.dll");
  EXPECT_EQ(record.message().files(2).path(), "\\r\\a.dll");
}

TEST(InstallationRecord, LoadedEntriesFirstMatchWinsOtherDigestTextsNeverMatch) {
  Installation loaded;
  const std::string digest = norv::util::file::sha256_string("/r/x");
  // "legacy-text" has 11 characters, not 64, so position 0 gets no key. Positions 1 and 2 share a
  // digest and the index keeps 1.
  for (const char* sha : {"legacy-text", digest.c_str(), digest.c_str()}) {
    auto& file = *loaded.add_files();
    file.set_path("/r/x");
    file.set_sha256(sha);
    file.set_register_library(true);
  }
  installation_record record(loaded);
  record.record_file("/r/x", false);
  ASSERT_EQ(record.message().files_size(), 3);
  EXPECT_TRUE(record.message().files(0).register_library()) << "another digest text is not matched";
  EXPECT_FALSE(record.message().files(1).register_library()) << "the first equal digest is updated";
  EXPECT_TRUE(record.message().files(2).register_library());

  // With no entry that can be matched, the same path is appended a second time, now with a real
  // digest.
  installation_record legacy_only;
  Installation only_legacy;
  auto& file = *only_legacy.add_files();
  file.set_path("/r/y");
  file.set_sha256("LEGACY");
  legacy_only.assign(only_legacy);
  legacy_only.record_file("/r/y", true);
  ASSERT_EQ(legacy_only.message().files_size(), 2);
  EXPECT_EQ(legacy_only.message().files(1).sha256(), norv::util::file::sha256_string("/r/y"));
}

// Folder texts are compared byte by byte, so "/r/A" is a folder of its own beside "/r/a", and
// repeats leave the order of first recording as it was.
TEST(InstallationRecord, FoldersAreRecordedOnce) {
  installation_record record;
  for (const char* folder : {"/r/a", "/r/b", "/r/a", "/r/A", "/r/b"}) record.record_folder(folder);
  ASSERT_EQ(record.message().folders_size(), 3);
  EXPECT_EQ(record.message().folders(0).path(), "/r/a");
  EXPECT_EQ(record.message().folders(1).path(), "/r/b");
  EXPECT_EQ(record.message().folders(2).path(), "/r/A");
}

TEST(InstallationRecord, ChangesThroughTheMessageAreSeen) {
  installation_record record;
  record.record_file("/r/1", false);
  record.record_folder("/r");

  // Appended, changed in place and removed elsewhere: the next recording still finds the truth.
  auto& appended = *record.mutable_message().add_files();
  appended.set_path("/r/2");
  appended.set_sha256(norv::util::file::sha256_string("/r/2"));
  record.mutable_message().add_folders()->set_path("/s");
  // The entry at position 1 was added behind the index's back. The lookup indexes it first and
  // then updates it; otherwise the list would grow to 3.
  record.record_file("/r/2", true);
  record.record_folder("/s");
  EXPECT_EQ(record.message().files_size(), 2);
  EXPECT_TRUE(record.message().files(1).register_library());
  EXPECT_EQ(record.message().folders_size(), 2);

  // The index still leads from the digest of "/r/1" to position 0, whose text no longer equals it.
  // The rebuild finds no key in "changed", so the path is appended as a third entry.
  record.mutable_message().mutable_files(0)->set_sha256("changed");
  record.record_file("/r/1", true);
  EXPECT_EQ(record.message().files_size(), 3);

  // The list now has 0 folders against 2 indexed, which makes the index start afresh; a stale
  // position for "/r" would point past the end of the list.
  record.mutable_message().clear_folders();
  record.record_folder("/r");
  ASSERT_EQ(record.message().folders_size(), 1);
  EXPECT_EQ(record.message().folders(0).path(), "/r");
}

}  // namespace
}  // namespace norv::installer
