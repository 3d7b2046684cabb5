// Nothing lost: a process saving a large installation record, killed at any moment, leaves a file
// that loads as the old or the new record; a process installing a depot, killed at any moment,
// leaves a record that loads and lists only files that exist.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "installer/depot_install_test_support.h"
#include "installer/file_store_test_support.h"
#include "installer/installation_file.h"
#include "testing/forked_child.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::installer {
namespace {

using norv::protocol::installer::Installation;

Installation record_of(int files, const std::string& product) {
  Installation record;
  record.mutable_product()->set_name(product);
  for (int i = 0; i < files; ++i) {
    auto& file = *record.add_files();
    file.set_path("/opt/root/Program Files/NorvCorvidaPlus/bin/module-" + std::to_string(i) + ".dll");
    file.set_sha256(std::string(64, 'a' + static_cast<char>(i % 6)));
    file.set_register_library(i % 7 == 0);
  }
  return record;
}

using testing::read_bytes;

class InstallationFileCrash : public testing_support::SystemRootTest {};

// A save writes the same bytes for the same record, so a file that holds either record's bytes
// loads as that record; each round compares bytes (cheap) and the last one loads.
TEST_F(InstallationFileCrash, KilledSaverLeavesTheOldOrTheNewRecord) {
  const std::string file = (root_.path() / "ProgramData/NorvCorvidaPlus/installation.json").string();
  const Installation old_record = record_of(10000, "old");
  const Installation new_record = record_of(10000, "new");
  save_installation(new_record, file);
  const std::string new_bytes = read_bytes(file);
  save_installation(old_record, file);
  const std::string old_bytes = read_bytes(file);
  std::mt19937 random(35);  // fixed seed: the same kill moments on every run

  testing_support::LogCapture log;
  for (int round = 0; round < 8; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The saver loops until it is killed: however the round ends, it ends with the round.
    testing_support::forked_child child([&]() -> int {
      ::close(ready[0]);
      (void)!::write(ready[1], "r", 1);
      for (int i = 0;; ++i) save_installation(i % 2 ? old_record : new_record, file);
    });
    ::close(ready[1]);
    ASSERT_GT(child.pid(), 0);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const timespec pause{0, std::uniform_int_distribution<long>(0, 250'000'000)(random)};
    ::nanosleep(&pause, nullptr);
    child.kill();

    const std::string bytes = read_bytes(file);
    ASSERT_TRUE(bytes == old_bytes || bytes == new_bytes)
        << "round " << round << ": " << bytes.size() << " bytes";
  }
  const Installation loaded = load_installation(file);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(loaded, old_record) ||
              google::protobuf::util::MessageDifferencer::Equals(loaded, new_record));
  EXPECT_TRUE(log.matching("Failed to read installation").empty());
  EXPECT_FALSE(std::filesystem::exists(damaged_installation_path(file)));
}

class InstallingChildCrash : public test::DepotInstallTest {};

// Each round installs the depot's 300 files to a folder of its own in a child that is killed at a
// random moment of the install; the record the rounds leave only grows.
TEST_F(InstallingChildCrash, AKilledInstallLeavesARecordOfFilesThatExist) {
  for (int i = 0; i < 600; ++i)
    depot_file("payload/file-" + std::to_string(i) + ".bin", std::string(4096, 'x'));
  write_manifest(R"({"files": [{"source": "payload", "destination": "{dest}"}]})");
  const std::string file = installation_file();
  const auto install_to = [&](const std::string& folder) {
    auto object = make_installer();
    return object->install_depot(depot(), {{"{dest}", backend_ + "/" + folder}}, {}, true, nullptr);
  };
  // An install that is not killed shows how long one takes.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(install_to("whole"));
  const auto install_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  std::mt19937 random(39);  // fixed seed: the same kill moments on every run

  std::set<std::string> recorded_before;
  for (const auto& path : test::DepotInstallTest::recorded_files(load_installation(file)))
    recorded_before.insert(path);
  ASSERT_EQ(recorded_before.size(), 600u);
  for (int round = 0; round < 8; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The installer waits for its kill after the install: however the round ends, it ends with
    // the round.
    testing_support::forked_child child([&]() -> int {
      ::close(ready[0]);
      (void)!::write(ready[1], "r", 1);
      install_to("round-" + std::to_string(round));
      for (;;) ::pause();
    });
    ::close(ready[1]);
    ASSERT_GT(child.pid(), 0);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const timespec pause{0, std::uniform_int_distribution<long>(
                                0, std::min<long>(3 * install_ns.count() / 2, 900'000'000))(random)};
    ::nanosleep(&pause, nullptr);
    child.kill();

    const auto before_load = log_.matching("Failed to read installation").size();
    const Installation record = load_installation(file);
    EXPECT_EQ(log_.matching("Failed to read installation").size(), before_load) << "round " << round;
    std::set<std::string> recorded;
    for (const auto& entry : record.files()) {
      EXPECT_TRUE(std::filesystem::is_regular_file(entry.path()))
          << "round " << round << ": " << entry.path();
      recorded.insert(entry.path());
    }
    for (const auto& path : recorded_before)
      EXPECT_EQ(recorded.count(path), 1u) << "round " << round << ": " << path;
    recorded_before = std::move(recorded);
  }
  EXPECT_FALSE(std::filesystem::exists(damaged_installation_path(file)));
}

}  // namespace
}  // namespace norv::installer
