// Crash safety of the synchronized writer across processes: a writer killed at any moment, and
// two processes writing one file at once, never leave a torn, empty or missing file.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation_io/file/synchronized_file_writer.h"
#include "testing/forked_child.h"
#include "testing/temp_system_root.h"

namespace norv::util::file {
namespace {

// A JSON document of about 64 KiB, so that a write takes long enough to be interrupted.
std::string document(char fill) {
  return nlohmann::json{{"fill", std::string(1, fill)}, {"data", std::string(64 * 1024, fill)}}.dump();
}

class SynchronizedFileWriterCrashTest : public testing_support::SystemRootTest {
 protected:
  std::string file() const { return (root_.path() / "store/state.json").string(); }

  static bool one_of(const std::string& content, const std::string& a, const std::string& b) {
    return content == a || content == b;
  }
};

TEST_F(SynchronizedFileWriterCrashTest, KilledWriterLeavesOldOrNewContent) {
  const std::string a = document('a');
  const std::string b = document('b');
  synchronized_file_writer(file()).write(a, false, {});
  std::mt19937 random(20240601);  // fixed seed: the same kill moments on every run

  for (int round = 0; round < 80; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The writer loops until it is killed: however the round ends, it ends with the round.
    testing_support::forked_child child([&]() -> int {
      ::close(ready[0]);
      synchronized_file_writer writer(file());
      (void)!::write(ready[1], "r", 1);
      for (int i = 0;; ++i) writer.write(i % 2 ? a : b, round % 4 == 0, {});
    });
    ::close(ready[1]);
    ASSERT_GT(child.pid(), 0);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const timespec pause{0, static_cast<long>(std::uniform_int_distribution<int>(0, 3000)(random)) * 1000};
    ::nanosleep(&pause, nullptr);
    child.kill();

    const std::string content = synchronized_file_writer::read(file(), false, {}, {});
    ASSERT_TRUE(one_of(content, a, b)) << "round " << round << ": " << content.size() << " bytes";
    ASSERT_FALSE(nlohmann::json::parse(content).empty());
  }

  // A later write replaces whatever temporary file a killed writer left behind.
  EXPECT_EQ(synchronized_file_writer(file()).write(a, true, {}), write_result::written);
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "store/state.temp"));
  EXPECT_EQ(synchronized_file_writer::read(file(), false, {}, {}), a);
}

TEST_F(SynchronizedFileWriterCrashTest, TwoProcessesWritingOneFileLeaveOneCompleteContent) {
  const std::string a = document('a');
  const std::string b = document('b');
  const auto writer_process = [&](const std::string& mine) {
    return [&, mine] {
      synchronized_file_writer writer(file());
      for (int i = 0; i < 60; ++i) {
        if (writer.write(mine, i % 3 == 0, {}) != write_result::written) return 1;
        if (!one_of(synchronized_file_writer::read(file(), false, {}, {}), a, b)) return 2;
      }
      return 0;
    };
  };
  testing_support::forked_child first(writer_process(a));
  testing_support::forked_child second(writer_process(b));
  for (auto* child : {&first, &second}) {
    // Sixty writes, a third of them synced, on a busy disk.
    const auto status = child->wait_for_end(std::chrono::minutes(2));
    ASSERT_TRUE(status) << "a writer did not end";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
  EXPECT_TRUE(one_of(synchronized_file_writer::read(file(), false, {}, {}), a, b));
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "store/state.temp"));
}

}  // namespace
}  // namespace norv::util::file
