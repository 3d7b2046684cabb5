// Nothing lost: a process saving a large installation record, killed at any moment, leaves a file
// that loads as the old or the new record.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "installer/file_store_test_support.h"
#include "installer/installation_file.h"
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
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "r", 1);
      for (int i = 0;; ++i) save_installation(i % 2 ? old_record : new_record, file);
    }
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const timespec pause{0, std::uniform_int_distribution<long>(0, 250'000'000)(random)};
    ::nanosleep(&pause, nullptr);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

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

}  // namespace
}  // namespace norv::installer
