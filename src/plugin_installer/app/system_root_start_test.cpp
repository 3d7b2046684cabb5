// Every program that uses a system root judges it as it starts, through its own entry: the program
// quillet2, export-host (and so the library's exports), and the stand-in programs, standin-tool
// under a tool's name included. A root that another account could change is refused before
// anything is read or written in it, with exit status 1 and a line on standard error that names
// the root.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/folder_modes.h"
#include "testing/temp_system_root.h"
#include "testing/traced_race.h"
#include "testing/waits.h"

extern char** environ;

namespace plugin_installer_app_testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct program_run {
  int exit_status = -1;
  std::string errors;
};

// Runs `arguments` with NORV_SYSTEM_ROOT set to `root` and the result file in `own`; waits for its
// end within a bounded time, else kills it.
program_run run_with_root(const std::vector<std::string>& arguments, const fs::path& root,
                          const fs::path& own) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("NORV_SYSTEM_ROOT=", 0) != 0 && text.rfind("QUILLET2_RESULT_FILE=", 0) != 0)
      environment.push_back(text);
  }
  environment.push_back("NORV_SYSTEM_ROOT=" + root.string());
  environment.push_back("QUILLET2_RESULT_FILE=" + (own / "result").string());
  std::vector<std::string> words = arguments;
  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const fs::path errors = own / "errors";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  program_run run;
  EXPECT_EQ(started, 0) << arguments[0];
  if (started != 0) return run;
  int status = 0;
  if (!testing_support::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                  std::chrono::seconds(20))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << arguments[0] << " did not end";
  }
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  std::ifstream in(errors);
  run.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

class SystemRootAtStartTest : public testing_support::SystemRootTest {
 protected:
  // The programs, each as its own command line; standin-tool under a tool's name.
  std::vector<std::vector<std::string>> programs() const {
    const fs::path cmd = root_.install_tool("tools/cmd.exe");
    return {
        {NORV_QUILLET2, "/test1"},
        {cmd.string(), "/c", "x"},
        {NORV_UPDATER_STANDIN_PROGRAM},
        {NORV_STANDIN_REG, "export", "HKEY_LOCAL_MACHINE"},
        {NORV_STANDIN_ROOT, "show"},
        {NORV_EXPORT_HOST_PROGRAM, NORV_QUILLET2_LIBRARY_FILE, "get_uninstall_temp_folder"},
    };
  }
};

TEST_F(SystemRootAtStartTest, ARootAnotherAccountCouldChangeIsRefusedBeforeAnythingIsWrittenInIt) {
  const fs::path own = root_ / "own";
  fs::create_directory(own);
  struct Case {
    const char* name;
    fs::path root;      // the root the programs are given
    fs::path at_fault;  // the folder the refusal names
    const char* reason;
  };
  // Each candidate is a fresh folder, made as the case says.
  const auto folder = [](const fs::path& path, mode_t mode, uid_t owner) {
    fs::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
  };
  const fs::path open = folder(root_ / "open", 0777, 0);
  const Case cases[] = {
      {"a root another account owns", folder(root_ / "nobodys", 0755, kNobody), root_ / "nobodys",
       "owned by another account"},
      {"a root inside a folder others may write", folder(open / "root", 0755, 0), open,
       "writable by other accounts"},
      {"a root others may write", folder(root_ / "writable", 01777, 0), root_ / "writable",
       "writable by other accounts"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> before = testing_support::entries_below(c.root);
    for (const auto& program : programs()) {
      SCOPED_TRACE(std::string(c.name) + ": " + program[0]);
      fs::remove(own / "result");
      const program_run run = run_with_root(program, c.root, own);
      EXPECT_EQ(run.exit_status, 1) << run.errors;
      EXPECT_NE(run.errors.find("the system root \"" + c.root.string() + "\" cannot be used: \"" +
                                c.at_fault.string() + "\" is " + c.reason),
                std::string::npos)
          << run.errors;
      EXPECT_EQ(testing_support::entries_below(c.root), before);
      EXPECT_FALSE(fs::exists(own / "result")) << "nothing is written, not even the result file";
    }
  }
}

// A missing root is made as the program starts, one folder at a time from the top: another
// account that takes a folder on the way while the program makes it (between the walk that found
// it missing and the mkdir) has it refused with the start's own line and exit status 1, whichever
// step it takes, and nothing is made in it. The program is held at that mkdir by a trace: no fault
// file can be read from a root that is not there yet.
TEST_F(SystemRootAtStartTest, ARootAnotherAccountTakesWhileTheProgramMakesItIsRefusedWithTheStartsLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account and tracing need root";
  const fs::path own = root_ / "own";
  fs::create_directory(own);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("NORV_SYSTEM_ROOT=", 0) != 0 && text.rfind("QUILLET2_RESULT_FILE=", 0) != 0)
      environment.push_back(text);
  }
  environment.push_back("QUILLET2_RESULT_FILE=" + (own / "result").string());
  int round = 0;
  for (const auto& program : programs()) {
    // The root three folders below the test's folder; each step of its making is raced in turn.
    for (const int taken_step : {0, 1, 2}) {
      const fs::path top = root_ / ("missing-" + std::to_string(++round));
      const fs::path steps[] = {top, top / "a", top / "a/root"};
      const fs::path& taken = steps[taken_step];
      SCOPED_TRACE(program[0] + ", taken: " + taken.string());
      std::vector<std::string> with_root = environment;
      with_root.push_back("NORV_SYSTEM_ROOT=" + steps[2].string());
      fs::remove(own / "result");
      const testing_support::traced_program run = testing_support::race_at_mkdir(
          program, with_root, own / "errors", taken.filename().string(), [&taken] {
            EXPECT_EQ(::mkdir(taken.c_str(), 0755), 0);
            EXPECT_EQ(::chown(taken.c_str(), kNobody, kNobody), 0);
          });
      EXPECT_TRUE(run.stopped) << "the program never went to make " << taken << ": " << run.errors;
      EXPECT_EQ(run.exit_status, 1) << run.errors;
      EXPECT_NE(run.errors.find("the system root \"" + steps[2].string() + "\" cannot be used: \"" +
                                taken.string() + "\" is owned by another account"),
                std::string::npos)
          << run.errors;
      EXPECT_TRUE(fs::is_empty(taken)) << "something was made in another account's folder";
      EXPECT_FALSE(fs::exists(own / "result")) << "nothing is written, not even the result file";
    }
  }
}

// The same programs run on a root of root's alone, in a sticky folder (/tmp): the judgement lets
// them start.
TEST_F(SystemRootAtStartTest, ARootOfRootsAloneInATemporaryFolderIsUsed) {
  const fs::path own = root_ / "own";
  fs::create_directory(own);
  const program_run run = run_with_root({NORV_STANDIN_ROOT, "show"}, root_.path(), own);
  EXPECT_EQ(run.exit_status, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
}

}  // namespace
}  // namespace plugin_installer_app_testing
