// What a test leaves running from its folder: a process that ends within the wait is left to end,
// one that does not is killed and named, and a process of another folder is never touched.

#include "testing/process_ends.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/forked_child.h"
#include "testing/shared_temp_folder.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Copies `original` to `copy` and runs the copy with `argument` (none when empty), its standard
// input `input` when that is given.
std::unique_ptr<forked_child> start_copy(const fs::path& original, const fs::path& copy,
                                         const std::string& argument, int input = -1) {
  fs::create_directories(copy.parent_path());
  fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
  return std::make_unique<forked_child>([&]() -> int {
    std::string program = copy.string(), word = argument;
    char* argv[] = {program.data(), word.empty() ? nullptr : word.data(), nullptr};
    if (input >= 0 && ::dup2(input, 0) != 0) return 126;
    ::execv(argv[0], argv);
    return 127;
  });
}

// Whether process `pid` runs `program` (it has left the test's program for it) with its arguments
// in place: the kernel names the new program file a moment before it has laid out the arguments,
// and a look in between reads an empty command line.
bool runs(pid_t pid, const fs::path& program) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  if (fs::read_symlink(proc + "/exe", error) != program) return false;
  std::ifstream command_line(proc + "/cmdline", std::ios::binary);
  std::string first;
  return std::getline(command_line, first, '\0') && first == program.string();
}

TEST(EndProcessesRunningFrom, AProcessThatEndsInTimeIsLeftToEnd) {
  SharedTempFolder folder;
  const fs::path program = folder.path() / "bin/reader";
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const auto reader = start_copy("/bin/cat", program, "", input[0]);
  ::close(input[0]);
  EXPECT_TRUE(WaitUntil([&] { return runs(reader->pid(), program); }));
  ::close(input[1]);  // the reader ends once it has seen the end of its input

  EXPECT_TRUE(end_processes_running_from(folder.path(), kGenerousWait).empty());
  const auto status = reader->wait_for_end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

TEST(EndProcessesRunningFrom, OneStillRunningIsKilledAndNamedAndOthersAreNotTouched) {
  SharedTempFolder folder;
  const fs::path program = folder.path() / "root/Program Files/idle.exe";
  const auto inside = start_copy("/bin/sleep", program, "600");
  // A folder whose name only starts with the same text is another folder.
  const auto outside = start_copy("/bin/sleep", folder.path() / "root-2/idle.exe", "600");
  ASSERT_TRUE(WaitUntil([&] { return runs(inside->pid(), program); }));

  const auto left = end_processes_running_from(folder.path() / "root", milliseconds(0));
  EXPECT_EQ(left, std::vector<std::string>{std::to_string(inside->pid()) + " " + program.string() + " 600"});
  const auto status = inside->wait_for_end(milliseconds(0));
  ASSERT_TRUE(status) << "it was not awaited";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "status " << *status;
  EXPECT_FALSE(outside->wait_for_end(milliseconds(0)));
}

// Below the empty folder or the root every program runs: the call is refused, and kills nothing.
TEST(EndProcessesRunningFrom, AFolderThatHoldsEveryProgramIsRefused) {
  SharedTempFolder folder;
  const fs::path program = folder.path() / "bin/idle";
  const auto idle = start_copy("/bin/sleep", program, "600");
  ASSERT_TRUE(WaitUntil([&] { return runs(idle->pid(), program); }));
  for (const char* everything : {"", "/", "//", "/tmp/.."}) {
    SCOPED_TRACE(everything);
    EXPECT_THROW(end_processes_running_from(everything, milliseconds(0)), std::invalid_argument);
  }
  EXPECT_FALSE(idle->wait_for_end(milliseconds(0))) << "a refused call ended a process";
}

}  // namespace
}  // namespace testing_support
