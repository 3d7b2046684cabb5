// The offline depots archive's version, read from archives made with the project's ZIP writer,
// and the two comparisons with CURRENT's version.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "logging/zip/zip_writer.h"
#include "pipeline/storage/storage_test_support.h"

namespace norv::pipeline::testing {
namespace {

using spdlog::level::err;

// Builds ZIP archives on disk and storages with a chosen CURRENT version, so that each test can
// compare the two through the public calls.
class OfflineArchiveTest : public StorageTest {
 protected:
  // An archive below the root holding the given entries.
  std::filesystem::path make_archive(const std::string& relative,
                                     std::initializer_list<std::pair<std::string, std::string>> entries) {
    norv::zip::ZipWriter writer;
    for (const auto& [name, content] : entries) EXPECT_TRUE(writer.AddFile(name, content));
    const auto archive = writer.Finalize();
    EXPECT_TRUE(archive);
    return root_.write_file(relative, archive.Value());
  }

  // A storage whose CURRENT has `version`.
  std::shared_ptr<pipeline_file_storage> storage_at(const std::string& version) {
    // The version reaches CURRENT by way of NEXT, so the order matters: promoting before storing
    // would copy whatever NEXT held, without this version.
    auto storage = prepared_storage();
    auto current = make_depository("1", {});
    current.set_version(version);
    storage->store_next_depository(current);
    storage->promote_next_to_current();
    return storage;
  }
};

// A folder has "depots.zip" appended to it, while a regular file is opened as the archive itself
// whatever its name; the copy called elsewhere.bin covers the second case.
TEST_F(OfflineArchiveTest, VersionByFolderOrByTheArchivesOwnPath) {
  make_archive("offline/depots.zip",
               {{"offline.json", R"({"version": "2.3.4", "other": [1]})"}, {"a/b", "x"}});
  std::filesystem::copy_file(root_ / "offline/depots.zip", root_ / "elsewhere.bin");
  auto storage = storage_at("2.3.3");
  EXPECT_EQ(storage->get_local_depots_version((root_ / "offline").string()), "2.3.4");
  EXPECT_EQ(storage->get_local_depots_version((root_ / "elsewhere.bin").string()), "2.3.4");
  // 2.3.4 in the archive against 2.3.3 in CURRENT is newer, and therefore not current.
  EXPECT_TRUE(storage->is_local_depots_version_newer((root_ / "offline").string()));
  EXPECT_FALSE(storage->is_local_depots_version_current((root_ / "offline").string()));
}

// "2.3.4-Beta" and "2.3.4-bETA" differ only in letter case, so they count as the same version and
// neither check may treat the archive as an update.
TEST_F(OfflineArchiveTest, CurrentIgnoresLetterCase) {
  make_archive("offline/depots.zip", {{"offline.json", R"({"version": "2.3.4-Beta"})"}});
  auto storage = storage_at("2.3.4-bETA");
  EXPECT_TRUE(storage->is_local_depots_version_current((root_ / "offline").string()));
  EXPECT_FALSE(storage->is_local_depots_version_newer((root_ / "offline").string()));
}

TEST_F(OfflineArchiveTest, NoVersionToBeHad) {
  // The entry is found and read here, but 5 is not a string, so the conversion throws and the
  // parse error is logged.
  make_archive("number/depots.zip", {{"offline.json", R"({"version": 5})"}});
  // The version sits in an entry of another name, so extraction fails before any JSON is parsed.
  make_archive("without/depots.zip", {{"manifest.json", R"({"version": "9"})"}});
  make_archive("array/depots.zip", {{"offline.json", R"(["version"])"}});
  // An existing folder passes the path check and fails only when its absent "depots.zip" is read,
  // unlike a missing path, which is rejected as an unexpected file.
  std::filesystem::create_directories(root_ / "empty");
  root_.write_file("broken/depots.zip", "PK not really");
  const std::string parse_error = "An exception has been occurred during offline depot parse operation: ";
  const std::string extract_error = "Failed to extract depot manifest from the archive due to ";
  struct {
    std::string path;
    std::string error;  // prefix of the error line
  } const cases[] = {
      {"", "Invalid path string\n"},
      {(root_ / "missing").string(),
       "Path to an unexpected file has been provided: " + (root_ / "missing").string()},
      {(root_ / "number").string(), parse_error},
      {(root_ / "array").string(), parse_error},
      {(root_ / "without").string(), extract_error},
      {(root_ / "empty").string(), extract_error},
      {(root_ / "broken").string(), extract_error},
  };
  auto storage = storage_at("1.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh capture for each case keeps an error logged by an earlier case from satisfying this
    // one.
    testing_support::LogCapture log;
    EXPECT_EQ(storage->get_local_depots_version(c.path), "");
    EXPECT_TRUE(log.contains_prefix(err, c.error));
    // An unreadable version must count as neither current nor newer, even though CURRENT holds a
    // real version, 1.0.
    EXPECT_FALSE(storage->is_local_depots_version_current(c.path));
    EXPECT_FALSE(storage->is_local_depots_version_newer(c.path));
  }
}

}  // namespace
}  // namespace norv::pipeline::testing
