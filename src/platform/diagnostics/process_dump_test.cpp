// Process dumps: the text dump in a new private file, the failures the caller sees, and a link
// planted at the dump's name.

#include "platform/diagnostics/process_dump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "standins/faults.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::util::platform {
namespace {

namespace fs = std::filesystem;

class ProcessDumpTest : public testing_support::SystemRootTest {
 protected:
  std::string dump_path() const { return (root_ / "dump.dmp").string(); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(ProcessDumpTest, WritesAPrivateTextDumpOfThisProcessReplacingAnOldOne) {
  root_.write_file("dump.dmp", "an old dump of this user");
  ASSERT_TRUE(write_current_process_dump_into_file(dump_path()));
  const std::string dump = read(dump_path());
  EXPECT_EQ(dump.rfind("NORVDMP1\n", 0), 0u);
  EXPECT_NE(dump.find("pid: " + std::to_string(getpid()) + "\n"), std::string::npos);
  EXPECT_NE(dump.find("type: 0x50\n"), std::string::npos);
  EXPECT_NE(dump.find("[maps]"), std::string::npos);
  EXPECT_EQ(dump.find("an old dump"), std::string::npos);
  EXPECT_EQ(fs::status(dump_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ProcessDumpTest, FailuresAreLoggedOnceAndReported) {
  testing_support::LogCapture log;
  // An empty path stops before the library is loaded: the armed fault is still there afterwards.
  const auto missing = standins::faults::arm(standins::faults::dbghelp_missing, {.times = 1});
  EXPECT_FALSE(write_current_process_dump_into_file(""));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "An empty path string has been provided\n"));
  EXPECT_FALSE(write_current_process_dump_into_file(dump_path()));
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to load DBGHELP.DLL into process: 0x0000007E\n"));
  EXPECT_FALSE(fs::exists(dump_path()));

  const std::string in_missing_folder = (root_ / "no/such/folder/x.dmp").string();
  EXPECT_FALSE(write_current_process_dump_into_file(in_missing_folder));
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "Failed to create file (path = \"" + in_missing_folder + "\"): 0x00000003\n"));
}

TEST_F(ProcessDumpTest, ALinkPlantedAtTheDumpPathIsNeverWrittenThrough) {
  const auto target = root_.write_file("secret-target", "untouched");
  fs::create_symlink(target, dump_path());
  // A link of this user is a stale file of its own: replaced, its target left alone.
  ASSERT_TRUE(write_current_process_dump_into_file(dump_path()));
  EXPECT_FALSE(fs::is_symlink(dump_path()));
  EXPECT_EQ(read(target), "untouched");

  // Another user's link is refused.
  fs::remove(dump_path());
  fs::create_symlink(target, dump_path());
  if (lchown(dump_path().c_str(), 4242, 4242) != 0) GTEST_SKIP() << "needs root to plant another user's link";
  EXPECT_FALSE(write_current_process_dump_into_file(dump_path()));
  EXPECT_TRUE(fs::is_symlink(dump_path()));
  EXPECT_EQ(read(target), "untouched");
}

}  // namespace
}  // namespace norv::util::platform
