// The capsule cache over a real folder. Ages are made by setting last-write times, never by
// waiting.

#include "transport/cache/simple_cache_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <thread>

#include "foundation/filesystem/operations.h"
#include "standins/faults.h"
#include "testing/folder_modes.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::pipeline {
namespace {

using std::chrono::seconds;

class CapsuleCache : public testing_support::SystemRootTest {
 protected:
  std::filesystem::path folder() const { return root_ / "ProgramData" / "pipeline" / "cache"; }

  bool add(const std::string& hash, const std::string& content) {
    std::istringstream data(content);
    return cache_.add(hash, data);
  }
  static std::string read_all(std::istream& in) {
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Makes the entry's last use `age` ago.
  void age(const std::string& hash, std::chrono::system_clock::duration age) {
    std::error_code ec;
    norv::filesystem::last_write_time(norv::filesystem::path((folder() / hash).string()),
                                      std::chrono::system_clock::now() - age, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  bool cached(const std::string& hash) const { return std::filesystem::exists(folder() / hash); }

  testing_support::LogCapture log_;
  simple_cache_manager cache_{norv::filesystem::path(folder().string())};
};

TEST_F(CapsuleCache, AddFindAndRemove) {
  EXPECT_TRUE(std::filesystem::is_directory(folder())) << "the constructor creates the folder";
  EXPECT_TRUE(add("abc123", "capsule bytes"));
  auto stream = cache_.find("abc123");
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_all(*stream), "capsule bytes");
  stream.reset();
  EXPECT_FALSE(cache_.find("def456")) << "no entry, no stream";

  cache_.remove("abc123");
  EXPECT_FALSE(cached("abc123"));
  cache_.remove("abc123");
  EXPECT_EQ(log_.matching("Manually removed file ").size(), 2u) << "a missing entry counts as removed";
}

TEST_F(CapsuleCache, AnExistingEntryIsNeverOverwritten) {
  ASSERT_TRUE(add("Hash01", "first"));
  EXPECT_FALSE(add("Hash01", "second"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Cache entry Hash01 already exists, not overwriting.\n"));
  auto stream = cache_.find("Hash01");
  EXPECT_EQ(read_all(*stream), "first");
}

// A capsule that arrives in two halves. Between them it notes the names in the cache folder:
// what a crash in the middle of the copy would leave behind.
class HalvesWithAGlance : public std::streambuf {
 public:
  HalvesWithAGlance(const std::string& content, std::filesystem::path folder)
      : halves_{content.substr(0, content.size() / 2), content.substr(content.size() / 2)},
        folder_(std::move(folder)) {}
  const std::set<std::string>& seen_midway() const { return seen_; }

 protected:
  int_type underflow() override {
    if (served_ == 2) return traits_type::eof();
    if (served_ == 1)
      for (const auto& item : std::filesystem::directory_iterator(folder_))
        seen_.insert(item.path().filename());
    std::string& half = halves_[served_++];
    setg(half.data(), half.data(), half.data() + half.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string halves_[2];
  std::filesystem::path folder_;
  int served_ = 0;
  std::set<std::string> seen_;
};

TEST_F(CapsuleCache, AnEntryAppearsUnderItsNameOnlyWhenWhole) {
  std::string capsule(600 * 1024, '\0');
  for (std::size_t i = 0; i < capsule.size(); ++i) capsule[i] = static_cast<char>(i * 31 % 253);
  HalvesWithAGlance arriving(capsule, folder());
  std::istream data(&arriving);
  ASSERT_TRUE(cache_.add("c0ffee", data));
  EXPECT_EQ(arriving.seen_midway().count("c0ffee"), 0u) << "a crash here would leave a cut entry";
  auto stream = cache_.find("c0ffee");
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_all(*stream), capsule);
  stream.reset();
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(folder()), std::filesystem::directory_iterator()), 1);

  // A copy that fails, or that cannot be flushed to the disk, leaves neither the entry nor a
  // piece of it.
  for (const auto point : {standins::faults::fs_write, standins::faults::fs_sync}) {
    SCOPED_TRACE(std::string(point));
    const auto armed = standins::faults::arm(point, {.match = (folder() / "*").string(), .times = 1});
    EXPECT_FALSE(add("beef01", capsule));
    EXPECT_FALSE(cached("beef01"));
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder()), std::filesystem::directory_iterator()),
        1);
    EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Failed to add cache entry beef01: "));
  }
}

// A cache folder removed while the cache is in use (by hand, by a cleaner) is made again, private,
// by the next add, with whichever of its parents went with it.
TEST_F(CapsuleCache, AFolderThatWentIsMadeAgainByTheNextAdd) {
  ASSERT_TRUE(add("first", "first capsule"));
  std::filesystem::remove_all(folder().parent_path());

  EXPECT_TRUE(add("second", "second capsule"));
  auto stream = cache_.find("second");
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_all(*stream), "second capsule");
  EXPECT_FALSE(cached("first"));
  EXPECT_EQ(std::filesystem::status(folder()).permissions(), std::filesystem::perms::owner_all);
  EXPECT_FALSE(log_.contains_prefix(spdlog::level::err, "Failed to add cache entry second: "));
}

TEST_F(CapsuleCache, InvalidHashesTouchNothing) {
  const auto outside = root_.write_file("ProgramData/pipeline/a-b", "not an entry");
  for (const std::string hash : {"", "a-b", "../a", "a b", "abc\xc3\xa9"}) {
    EXPECT_FALSE(add(hash, "data")) << hash;
    EXPECT_FALSE(cache_.find(hash)) << hash;
    cache_.remove(hash);
    EXPECT_EQ(log_.matching("Invalid depot hash: " + hash + "\n").size(), 3u) << hash;
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder()));
  EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST_F(CapsuleCache, PruneRemovesEntriesUnusedForMoreThanSevenDays) {
  for (const char* hash : {"exactly7days", "oneSecondOlder", "fresh", "refreshedByFind"})
    ASSERT_TRUE(add(hash, hash));
  root_.write_file("ProgramData/pipeline/cache/not-a-hash", "old stray file");
  age("exactly7days", seconds(604800));
  age("oneSecondOlder", seconds(604801));
  age("refreshedByFind", seconds(900000));
  age("not-a-hash", seconds(604801));
  cache_.find("refreshedByFind").reset();

  cache_.prune();
  EXPECT_TRUE(cached("exactly7days"));
  EXPECT_FALSE(cached("oneSecondOlder"));
  EXPECT_TRUE(cached("fresh"));
  EXPECT_TRUE(cached("refreshedByFind"));
  EXPECT_FALSE(cached("not-a-hash")) << "stray files are pruned by age too";
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Successfully pruned local cache.\n"));
}

TEST_F(CapsuleCache, PruneWaitsForOpenStreamsThenGivesUp) {
  ASSERT_TRUE(add("old", "x"));
  auto stream = cache_.find("old");
  ASSERT_TRUE(stream);
  age("old", seconds(700000));

  cache_.prune();
  EXPECT_TRUE(cached("old"));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Files from the cache are still in use, cannot prune.\n"));

  stream.reset();
  cache_.prune();
  EXPECT_FALSE(cached("old"));
}

// A download job holds the stream of the capsule it patches until the job ends, and the job may
// end after the pipeline that owns the cache, on another thread: the stream still reads, and its
// end touches nothing of the cache that went.
TEST_F(CapsuleCache, AStreamMayOutliveTheCacheThatReturnedIt) {
  auto cache = std::make_unique<simple_cache_manager>(norv::filesystem::path(folder().string()));
  std::istringstream data("capsule bytes");
  ASSERT_TRUE(cache->add("abc123", data));
  auto stream = cache->find("abc123");
  ASSERT_TRUE(stream);
  cache.reset();

  EXPECT_EQ(read_all(*stream), "capsule bytes");
  std::thread([&stream] { stream.reset(); }).join();
}

TEST_F(CapsuleCache, PruneOfAMissingFolderIsLogged) {
  std::filesystem::remove_all(folder());
  cache_.prune();
  EXPECT_FALSE(log_.matching("Failed to prune local cache files: ").empty());
}

// Only the service reads its cache: the folder, and any parent it has to make, is 0700 whatever
// the umask, whether the start makes it or an add makes it again after it went.
TEST_F(CapsuleCache, FoldersMadeForTheCacheAreTheOwnersAloneWhateverTheUmask) {
  const std::filesystem::path top = root_ / "ProgramData" / "other";
  const std::filesystem::path made = top / "pipeline" / "cache";
  for (const bool made_again_by_add : {false, true}) {
    for (const mode_t mask : {0000, 0022, 0077}) {
      SCOPED_TRACE(::testing::Message()
                   << (made_again_by_add ? "add" : "start") << ", umask " << std::oct << mask);
      std::filesystem::remove_all(top);
      std::optional<simple_cache_manager> cache;
      if (made_again_by_add) {
        cache.emplace(norv::filesystem::path(made.string()));
        std::filesystem::remove_all(top);
      }
      {
        const testing_support::ScopedUmask umask(mask);
        if (made_again_by_add) {
          std::istringstream data("capsule bytes");
          EXPECT_TRUE(cache->add("abc123", data));
        } else {
          cache.emplace(norv::filesystem::path(made.string()));
        }
      }
      for (const auto& folder : {top, top / "pipeline", made})
        EXPECT_EQ(testing_support::mode_bits(folder), 0700) << std::oct << folder;
    }
  }
}

}  // namespace
}  // namespace norv::pipeline
