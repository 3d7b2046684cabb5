// Crash safety and privacy of the state files: a process killed while saving leaves the old or
// the new content, never a torn file; the files that hold secrets are readable by their owner
// only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/storage/storage_test_support.h"
#include "testing/forked_child.h"

namespace norv::pipeline::testing {
namespace {

// A depository of some size (about 20 KiB of JSON).
updates::Depository big_depository(const std::string& build_id, updates::Depot_State state) {
  updates::Depository depository = make_depository(build_id, {});
  for (int i = 0; i < 50; ++i) *depository.add_depots() = make_depot("depot-" + std::to_string(i), state);
  return depository;
}

using CrashSafetyTest = StorageTest;

TEST_F(CrashSafetyTest, AWriterKilledWhileSavingLeavesTheOldOrTheNewFile) {
  const auto a = big_depository("A", updates::Depot::REQUESTED);
  const auto b = big_depository("B", updates::Depot::PRESENT);
  std::string text_a, text_b;
  {
    auto storage = prepared_storage();
    storage->store_next_depository(b);
    text_b = read_data("next.json");
    storage->store_next_depository(a);
    text_a = read_data("next.json");
  }
  ASSERT_NE(text_a, text_b);
  std::mt19937 random(20240611);  // fixed seed: the same kill moments on every run

  for (int round = 0; round < 8; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The saver loops until it is killed: however the round ends, it ends with the round.
    testing_support::forked_child child([&]() -> int {
      ::close(ready[0]);
      auto storage = make_storage();
      storage->store_next_depository(b);  // the first save also sets the writer up
      (void)!::write(ready[1], "r", 1);
      for (int i = 1;; ++i) storage->store_next_depository(i % 2 ? a : b);
    });
    ::close(ready[1]);
    ASSERT_GT(child.pid(), 0);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Until the kill, watch the file as another reader would: it must never show a size other
    // than the old or the new content's (a file truncated and rewritten in place would).
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random));
    int torn_sightings = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat info {};
      if (::stat(data("next.json").c_str(), &info) == 0 &&
          static_cast<std::size_t>(info.st_size) != text_a.size() &&
          static_cast<std::size_t>(info.st_size) != text_b.size())
        ++torn_sightings;
    }
    child.kill();

    EXPECT_EQ(torn_sightings, 0) << "round " << round;
    const std::string content = read_data("next.json");
    ASSERT_TRUE(content == text_a || content == text_b)
        << "round " << round << ": " << content.size() << " bytes";
  }
  // The file reads back whole, and a later save replaces what a killed writer left behind.
  auto storage = prepared_storage();
  const std::string build = storage->get_build_id(updates::Depot::NEXT);
  EXPECT_TRUE(build == "A" || build == "B") << build;
  storage->store_next_depository(a);
  EXPECT_EQ(read_data("next.json"), text_a);
  EXPECT_FALSE(data_exists("next.temp"));
}

// A save replaces the file instead of rewriting it in place: a reader that opened the old file
// goes on reading the old content whole.
TEST_F(CrashSafetyTest, ASaveNeverRewritesTheOpenedFileInPlace) {
  auto storage = prepared_storage();
  storage->store_next_depository(big_depository("A", updates::Depot::REQUESTED));
  const std::string old_text = read_data("next.json");
  const int reader = ::open(data("next.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  storage->store_next_depository(big_depository("B", updates::Depot::PRESENT));
  std::string seen(old_text.size() + 1, '\0');
  const ssize_t n = ::pread(reader, seen.data(), seen.size(), 0);
  ::close(reader);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, old_text);
  EXPECT_NE(read_data("next.json"), old_text);
}

TEST_F(CrashSafetyTest, FilesWithSecretsAreReadableByTheirOwnerOnly) {
  const mode_t previous = ::umask(0);  // a lax umask must not widen them
  auto storage = prepared_storage();
  updates::Channel channel;
  channel.set_name("beta");
  channel.set_password("pw");
  storage->set_channel_configuration(channel);
  storage->store_next_depository(make_depository("1", {make_depot("a", updates::Depot::ABSENT)}));
  storage->promote_next_to_current();
  storage->clear_keys();
  storage->add_additional_group("0b5c8f4e-1c1d-4d7e-9a57-3f0e8e4f6a10");
  storage->set_periodic_check_configuration(updates::PeriodicCheck());
  ::umask(previous);

  for (const char* secret : {"pipeline.json", "current.json", "next.json", "keys.json"})
    EXPECT_EQ(mode_of(secret), 0600u) << secret;
  for (const char* plain : {"groups.json", "periodic_check.json"}) EXPECT_EQ(mode_of(plain), 0644u) << plain;

  // A file an older version left readable by others is narrowed at its next save.
  ASSERT_EQ(::chmod(data("next.json").c_str(), 0644), 0);
  storage->store_next_depository(make_depository("2", {}));
  EXPECT_EQ(mode_of("next.json"), 0600u);
}

}  // namespace
}  // namespace norv::pipeline::testing
