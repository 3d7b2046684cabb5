// Depot file access over a real depot folder in a fresh system root: finding files, refusing
// addresses and paths that lead out of the depot, and reading plain and packed files.

#include "updates/depot_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/storage/storage_errors.h"
#include "testing/log_capture.h"
#include "transport/capsule/capsule_exceptions.h"
#include "updates/contained_path.h"
#include "updates/depot_test_support.h"

namespace norv::resource_access {
namespace {

namespace fixture = testing_support::capsule_fixture;
using norv::util::pipeline_uri;

// Reads run on a depot_file of their own each, since one object is made for a single use; the
// depot and the storage come from DepotTest.
class DepotFile : public testing::DepotTest {
 protected:
  depot_file file(const std::string& address, std::string folder = {}) const {
    // An empty folder stands for the test's own depot, so a case names a folder only to point
    // somewhere else.
    return depot_file(pipeline_uri(address), storage_, folder.empty() ? depot_folder() : folder);
  }
  // What reading `address` throws (its text), or "" when it reads.
  std::string read_failure(const std::string& address, const std::string& folder = {}) const {
    std::ostringstream out;
    // Only capsule_exception becomes text. An exception of another kind leaves the helper and
    // fails the calling test.
    try {
      file(address, folder).read(out);
      return "";
    } catch (const norv::pipeline::capsule_exception& error) {
      return error.what();
    }
  }

  testing_support::LogCapture log_;
};

TEST_F(DepotFile, RefusedAddressesAndMissingFiles) {
  put("data/empty.json", "");
  put("data/a.json", "{}");
  // The target lies in the system root, above the depot, while the link to it is a real entry of
  // the depot: only resolving the link shows that the path leads out.
  const std::filesystem::path outside = root_.write_file("secret.txt", "secret");
  std::filesystem::create_symlink(outside, depot() / "data" / "out.json");
  root_.write_file("depots/other.txt", "another depot's");
  // Points at the depot's parent folder, so "up/other.txt" leaves the depot while
  // "up/d1/data/a.json" leaves it and comes back.
  std::filesystem::create_symlink(root_ / "depots", depot() / "up");

  const struct {
    const char* address;
    std::string folder;
    std::string failure;
  } cases[] = {
      {"https://d1/data/a.json", {}, "Pipeline URI is not valid"},
      {"pipeline:///data/a.json", {}, "Pipeline URI is not valid"},
      {"pipeline://d1//etc/passwd", {}, "Pipeline URI is not valid"},
      {"pipeline://d1/data/../../secret.txt", {}, "Pipeline URI is not valid"},
      {"pipeline://d1/data/a.json", (root_ / "depots/d2").string(), "Depot folder not found"},
      {"pipeline://d1/data/b.json", {}, "File not found in depot"},
      {"pipeline://d1/data/out.json", {}, "File not found in depot"},  // a link out of the depot
      {"pipeline://d1/up/other.txt", {}, "File not found in depot"},  // through a folder link
      {"pipeline://d1/data/empty.json", {}, "File is empty data/empty.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_failure(c.address, c.folder), c.failure) << c.address;
    bool found = true;
    EXPECT_NO_THROW(found = file(c.address, c.folder).exists()) << c.address;
    // The empty file is the one case that exists() finds and read() refuses, so the expected
    // answer follows from the failure text.
    EXPECT_EQ(found, c.failure.rfind("File is empty", 0) == 0) << c.address;
  }
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Uri does not exist pipeline://d1/data/b.json"));
  EXPECT_EQ(read_failure("pipeline://other/data/a.json"), "") << "the folder, not the depot name, decides";
  EXPECT_EQ(read_failure("pipeline://d1/up/d1/data/a.json"), "") << "a link out and back in stays inside";
}

TEST_F(DepotFile, OnlyPathsInsideTheFolderAreContained) {
  put("data/a.json", "{}");
  // "d10" begins with the depot's name "d1": comparing paths as bare text would take ".../d10/x"
  // for a path inside ".../d1".
  std::filesystem::create_directories(root_ / "depots/d10");
  std::filesystem::create_symlink("a.json", depot() / "data" / "alias.json");
  std::filesystem::create_symlink(root_ / "depots/d10", depot() / "sibling");
  const struct {
    const char* relative;
    bool inside;
  } cases[] = {
      {"data/a.json", true},       {"data/alias.json", true},  {"data/new/file.png", true},
      {"/etc/passwd", false},      {"../d10/x", false},        {"sibling/x", false},
      {"data/../../d1/data/a.json", true}, {".", false},
  };
  // The target need not exist ("data/new/file.png"), ".." is judged by where it ends, and the
  // folder itself (".") does not count as inside.
  for (const auto& c : cases) {
    EXPECT_EQ(contained_path(depot().string(), c.relative).has_value(), c.inside) << c.relative;
  }
  // The path handed back is the link's target, not the link.
  EXPECT_EQ(contained_path(depot().string(), "data/alias.json")->string(), (depot() / "data/a.json").string());
  EXPECT_FALSE(contained_path((root_ / "depots/none").string(), "a").has_value());
}

TEST_F(DepotFile, PlainFilesAreCopiedByteForByte) {
  // 2097152 bytes, 1048577 bytes and one byte. Each file replaces a longer one at the same path,
  // so leftover bytes would show.
  for (const std::size_t size : {std::size_t{2} << 20, (std::size_t{1} << 20) + 1, std::size_t{1}}) {
    std::string bytes(size, '\0');
    // The pattern starts 0, 221, 187 and neighbouring bytes differ, so a dropped or shifted byte
    // breaks the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    put("data/plain.bin", bytes);
    std::ostringstream out;
    EXPECT_FALSE(file("pipeline://d1/data/plain.bin").read(out)) << size;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of content.
    EXPECT_TRUE(out.str() == bytes) << size;
  }
}

TEST_F(DepotFile, PackedFilesAreDecoded) {
  put_packed("data/packed.json", R"({"devices": []})");
  std::ostringstream out;
  EXPECT_TRUE(file("pipeline://d1/data/packed.json").read(out));
  EXPECT_EQ(out.str(), R"({"devices": []})");

  // Packed without a key: read still answers true, because the answer tells of the packing and not
  // of encryption.
  put_packed("data/unkeyed.json", "plain payload", std::nullopt);
  std::ostringstream unkeyed;
  EXPECT_TRUE(file("pipeline://d1/data/unkeyed.json").read(unkeyed));
  EXPECT_EQ(unkeyed.str(), "plain payload");

  // The storage was given k1 only. The missing key must surface as key_not_found, which
  // npi_data_builder catches apart from other failures.
  put_packed("data/locked.json", "{}", fixture::content_key{"k9", std::string(16, 'k')});
  std::ostringstream locked;
  EXPECT_THROW(file("pipeline://d1/data/locked.json").read(locked), norv::pipeline::key_not_found);

  put("data/capsule.bin", fixture::make_capsule(fixture::known_answer_second_form()));
  EXPECT_EQ(read_failure("pipeline://d1/data/capsule.bin"), "Is a capsule, not an individual file");
}

}  // namespace
}  // namespace norv::resource_access
