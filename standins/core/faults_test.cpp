#include "standins/faults.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standins/coordination_lock.h"
#include "standins/glob_match.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace standins::faults {
namespace {

TEST(GlobMatch, StarsQuestionMarksAndCase) {
  struct Case {
    const char* pattern;
    const char* text;
    bool fold_case;
    bool matches;
  };
  const Case cases[] = {
      {"", "", false, true},
      {"", "a", false, false},
      {"*", "", false, true},
      {"abc", "abc", false, true},
      {"abc", "abcd", false, false},
      {"a?c", "abc", false, true},
      {"a?c", "ac", false, false},
      {"*.json", "/a/b/x.json", false, true},
      {"*.json", "/a/b/x.json.temp", false, false},
      {"/a/*/x.*", "/a/b/c/x.y", false, true},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},  // no blow-up
      {"*a*b*", "xaxxbx", false, true},
      {"HKEY_USERS\\*\\Software", "HKEY_USERS\\S-1-5\\Software", false, true},  // "\" is plain
      {"*.JSON", "x.json", false, false},
      {"*.JSON", "x.json", true, true},
      {"getgeo?nfoex", "GetGeoInfoEx", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text, c.fold_case), c.matches);
  }
}

class FaultPoints : public testing_support::SystemRootTest {};

TEST_F(FaultPoints, TheMatchDecidesWhichNamesFail) {
  struct Case {
    std::string_view point;
    const char* match;
    const char* name;
    bool fails;
  };
  const Case cases[] = {
      {fs_write, "/data/x.json", "/data/x.json", true},  // exact
      {fs_write, "/data/x.json", "/data/x.jsonl", false},
      {fs_write, "*", "/any/path", true},
      {fs_write, "*.json", "/data/store/x.json", true},  // separators are no barrier
      {fs_write, "*.json", "/data/x.temp", false},       // no match
      {fs_write, "*.JSON", "/data/x.json", false},       // file paths keep their case
      {registry_write, "HKEY_USERS\\*\\Software\\Norrvale*",
       "HKEY_USERS\\S-1-5-21\\SOFTWARE\\norrvale\\Store", true},  // Windows names do not
      {geo_missing, "GetGeoInfoEx", "GetUserDefaultGeoName", false},
      {knownfolder, "?ocalAppData", "LocalAppData", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + c.match + " ~ " + c.name);
    const auto armed = arm(c.point, {.match = c.match});
    EXPECT_EQ(hit(c.point, c.name).has_value(), c.fails);
    EXPECT_FALSE(hit(file_delete, c.name));  // another point stays unarmed
  }
  EXPECT_FALSE(hit(fs_write, "/data/x.json"));  // every guard has ended
}

TEST_F(FaultPoints, TimesCountsTheFailures) {
  {
    const auto once = arm(fs_write, {.times = 1});
    EXPECT_TRUE(hit(fs_write, "a"));
    EXPECT_FALSE(hit(fs_write, "a"));
  }
  {
    const auto twice = arm(fs_write, {.match = "*.json", .times = 2});
    EXPECT_FALSE(hit(fs_write, "a.temp"));  // a name that does not match uses no count
    EXPECT_TRUE(hit(fs_write, "a.json"));
    EXPECT_TRUE(hit(fs_write, "b.json"));
    EXPECT_FALSE(hit(fs_write, "c.json"));
  }
  {
    const auto always = arm(fs_write, {});
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(hit(fs_write, "a"));
  }
  const auto never = arm(fs_write, {.times = 0});
  EXPECT_FALSE(hit(fs_write, "a"));
}

TEST_F(FaultPoints, PassLetsMatchingHitsThroughBeforeTheFailures) {
  const auto second = arm(fs_write, {.match = "*.json", .pass = 1, .times = 1});
  EXPECT_FALSE(hit(fs_write, "a.temp"));  // a name that does not match passes nothing
  EXPECT_FALSE(hit(fs_write, "a.json"));
  EXPECT_TRUE(hit(fs_write, "b.json"));
  EXPECT_FALSE(hit(fs_write, "c.json"));
}

TEST_F(FaultPoints, ErrorAndValueComeFromTheSpec) {
  const auto usual = arm(file_rename, {});
  const auto given = arm(file_delete, {.error = 5});
  const auto hresult = arm(knownfolder, {.error = 0x80070005u});
  const auto figure = arm(fs_free_space, {.value = 1024});

  const auto renamed = hit(file_rename, "/a", "/b");
  ASSERT_TRUE(renamed);
  EXPECT_FALSE(renamed->error);
  EXPECT_EQ(renamed->error_or(32), 32u);
  EXPECT_EQ(hit(file_delete, "/a")->error_or(32), 5u);
  EXPECT_EQ(hit(knownfolder, "Desktop")->error_or(0), 0x80070005u);
  const auto space = hit(fs_free_space, "/a");
  ASSERT_TRUE(space);
  EXPECT_EQ(space->value, 1024);
}

TEST_F(FaultPoints, TwoNamesFailWhenEitherMatches) {
  const auto target_in_use = arm(file_rename, {.match = "*.json", .times = 1});
  EXPECT_FALSE(hit(file_rename, "/s/a.temp", "/s/a.txt"));
  EXPECT_TRUE(hit(file_rename, "/s/a.temp", "/s/a.json"));
  EXPECT_FALSE(hit(file_rename, "/s/a.temp", "/s/a.json"));  // one hit used the one count
}

TEST_F(FaultPoints, TheNewestSpecIsAskedFirst) {
  auto broad = arm(fs_write, {.error = 28});
  {
    const auto narrow = arm(fs_write, {.match = "*.json", .times = 1, .error = 5});
    EXPECT_EQ(hit(fs_write, "x.json")->error, 5u);
    EXPECT_EQ(hit(fs_write, "x.json")->error, 28u);  // the narrow one is spent
  }
  const auto moved = std::move(broad);
  EXPECT_EQ(hit(fs_write, "x.json")->error, 28u);  // still armed through the moved guard
}

TEST_F(FaultPoints, ArmRefusesUnknownPointsAndCounts) {
  EXPECT_THROW(arm("fs.writes", {}), std::invalid_argument);
  EXPECT_THROW(arm(fs_write, {.times = -2}), std::invalid_argument);
  EXPECT_THROW(arm(fs_write, {.pass = -1}), std::invalid_argument);
  EXPECT_FALSE(hit("fs.writes", "x"));
  for (const auto point :
       {file_rename, file_delete, file_share, fs_write, fs_read, fs_free_space, knownfolder, token_open,
        registry_write, dbghelp_missing, geo_missing, pipe_connect, process_create, wts_query_user_token,
        dpapi_unprotect, fs_sync, folder_create, file_exchange})
    EXPECT_NO_THROW({ const auto armed = arm(point, {}); }) << point;
}

TEST_F(FaultPoints, ThreadsShareOneCount) {
  constexpr int kThreads = 8, kHitsEach = 500, kTimes = 300;
  const auto armed = arm(fs_write, {.times = kTimes});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kHitsEach; ++i)
        if (hit(fs_write, "x")) failures.fetch_add(1);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), kTimes);
}

// The file form, asked by other processes of the root (the fault-probe helper).
class FaultFile : public testing_support::SystemRootTest {
 protected:
  // The probe's output for `arguments`; its stderr goes to `errors` when given.
  std::string probe(const std::string& arguments, std::string* errors = nullptr) {
    int status = -1;
    std::string output = run_probe(arguments, status);
    EXPECT_EQ(status, 0);
    if (errors) *errors = root_.read_file("probe-stderr");
    return output;
  }
  // The probe's output and its wait status; the probe runs in a shell, which execs it as its last
  // command, so the status is the probe's own.
  std::string run_probe(const std::string& arguments, int& status) {
    const auto error_file = root_ / "probe-stderr";
    const std::string command =
        "exec " + std::string(FAULT_PROBE) + " " + arguments + " 2>" + error_file.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    std::string output;
    char buffer[512];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    status = ::pclose(pipe);
    return output;
  }
};

TEST_F(FaultFile, ChildProcessesShareTheFileAndItsCount) {
  root_.write_file(".system/faults.json", R"({
    "fs.write": {"match": "*.json", "times": 1, "error": 28},
    "fs.free_space": {"value": 1024},
    "knownfolder": {"match": "Desktop", "error": -2147024891}})");
  EXPECT_EQ(probe("fs.write /d/x.temp fs.write /d/x.json fs.write /d/y.json fs.free_space /d "
                  "knownfolder desktop knownfolder Documents"),
            "fs.write /d/x.temp: none\n"
            "fs.write /d/x.json: error=28, value=-\n"
            "fs.write /d/y.json: none\n"
            "fs.free_space /d: error=-, value=1024\n"
            "knownfolder desktop: error=2147942405, value=-\n"
            "knownfolder Documents: none\n");
  // The one failure was used by the first process; a second finds the count spent.
  EXPECT_EQ(probe("fs.write /d/x.json fs.free_space /e"),
            "fs.write /d/x.json: none\nfs.free_space /e: error=-, value=1024\n");
  const auto written = nlohmann::json::parse(root_.read_file(".system/faults.json"));
  EXPECT_EQ(written["fs.write"]["times"], 0);
  EXPECT_EQ(written["fs.write"]["match"], "*.json");

  // The hits a spec lets through first are counted across processes too.
  root_.write_file(".system/faults.json", R"({"fs.write": {"match": "*.json", "pass": 2, "times": 1}})");
  EXPECT_EQ(probe("fs.write /d/x.json fs.write /d/x.temp"),
            "fs.write /d/x.json: none\nfs.write /d/x.temp: none\n");
  EXPECT_EQ(probe("fs.write /d/x.json fs.write /d/x.json fs.write /d/x.json"),
            "fs.write /d/x.json: none\nfs.write /d/x.json: error=-, value=-\nfs.write /d/x.json: none\n");
}

// A killing spec ends the process that hits it, and only at a matching hit; the count it used is
// in the file for the next process.
TEST_F(FaultFile, AKillingSpecEndsTheProcessThatHitsIt) {
  root_.write_file(".system/faults.json", R"({"fs.write": {"match": "*.json", "times": 1, "kill": true}})");
  int status = -1;
  run_probe("fs.write /d/x.temp fs.write /d/x.json fs.write /d/y.json", status);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(nlohmann::json::parse(root_.read_file(".system/faults.json"))["fs.write"]["times"], 0);
  EXPECT_EQ(probe("fs.write /d/x.json"), "fs.write /d/x.json: none\n");

  root_.write_file(".system/faults.json", R"({"fs.write": {"match": "*.json", "kill": false}})");
  EXPECT_EQ(probe("fs.write /d/x.json"), "fs.write /d/x.json: error=-, value=-\n") << "an ordinary failure";
}

TEST_F(FaultPoints, AKillingSpecEndsThisProcessAtAMatchingHit) {
  {
    const auto armed = arm(fs_write, {.match = "*.json", .kill = true});
    EXPECT_FALSE(hit(fs_write, "/d/x.temp")) << "a name that does not match";
    EXPECT_FALSE(hit(file_rename, "/d/x.json", "/d/y.json")) << "another point";
  }
  EXPECT_EXIT(
      {
        const auto armed = arm(fs_write, {.match = "*.json", .kill = true});
        hit(fs_write, "/d/x.json");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_FALSE(hit(fs_write, "/d/x.json")) << "the parent's specs are untouched";
}

// A process the test started, its standard output on a pipe the test reads. One the test has not
// reaped when the object goes (a failed assertion returns early, maybe while it stands stopped) is
// killed and reaped then.
struct started_process {
  pid_t pid = -1;
  int output = -1;
  bool reaped = false;

  started_process() = default;
  started_process(pid_t started, int read_end) : pid(started), output(read_end) {}
  started_process(const started_process&) = delete;
  started_process& operator=(const started_process&) = delete;
  ~started_process() {
    if (output >= 0) ::close(output);
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// What has come through `output` so far, without waiting for more.
std::string available(int output) {
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(output, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// A child of this process that asks fs.write for each of `names` under an in-process stopping
// spec, printing each answer as the fault-probe helper does.
started_process fork_asking(const std::vector<std::string>& names) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto armed = arm(fs_write, {.match = "*.json", .times = 1, .stop = true});
    for (const auto& name : names) {
      const std::string line =
          std::string(fs_write) + " " + name + ": " + (hit(fs_write, name) ? "fault" : "none") + "\n";
      if (::write(pipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  return {pid, pipe[0]};
}

// The fault-probe helper asking fs.write for each of `names`, under the root's file.
started_process spawn_probe(const std::vector<std::string>& names) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> words{FAULT_PROBE};
  for (const auto& name : names) {
    words.emplace_back(fs_write);
    words.push_back(name);
  }
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, FAULT_PROBE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (started != 0) {
    ::close(pipe[0]);
    return {};
  }
  return {pid, pipe[0]};
}

// A stopping spec stops the process at a matching hit, as if the scheduler left it there, with
// the points' locks let go; continued, the call goes on as if nothing were armed. In-process (in a
// child the test forks) and in the root's file (in a program).
TEST_F(FaultFile, AStoppingSpecStopsTheProcessAtAMatchingHitUntilItIsContinued) {
  const std::vector<std::string> names{"/d/x.temp", "/d/x.json", "/d/y.json"};
  const std::filesystem::path file = root_ / ".system/faults.json";
  const struct {
    const char* form;
    std::function<started_process()> start;
  } forms[] = {
      {"in-process", [&] { return fork_asking(names); }},
      {"the root's file",
       [&] {
         root_.write_file(".system/faults.json",
                          R"({"fs.write": {"match": "*.json", "times": 1, "stop": true}})");
         return spawn_probe(names);
       }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.form);
    started_process child = form.start();
    ASSERT_GT(child.pid, 0);
    int status = 0;
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return ::waitpid(child.pid, &status, WNOHANG | WUNTRACED) == child.pid; }));
    child.reaped = !WIFSTOPPED(status);
    ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
    ASSERT_EQ(::fcntl(child.output, F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(available(child.output), "fs.write /d/x.temp: none\n") << "stopped at the first matching name";
    if (std::filesystem::exists(file)) {  // nothing of the points is held meanwhile: the file's lock is free
      const int opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_TRUE(standins::coordination::lock_object(opened, standins::coordination::mode::exclusive,
                                                      std::chrono::milliseconds(0))
                      .held());
      ::close(opened);
    }

    ::kill(child.pid, SIGCONT);
    const bool ended =
        testing_support::WaitUntil([&] { return ::waitpid(child.pid, &status, WNOHANG) == child.pid; });
    child.reaped = ended;
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(available(child.output), "fs.write /d/x.json: none\nfs.write /d/y.json: none\n");
  }
  EXPECT_EQ(nlohmann::json::parse(root_.read_file(".system/faults.json"))["fs.write"]["times"], 0)
      << "the file's one stop was used";
}

TEST_F(FaultFile, AMalformedFileArmsNothingAndSaysSoOnce) {
  const char* files[] = {
      "not json",
      "[]",
      R"({"fs.writes": {}})",                                       // unknown point
      R"({"fs.write": {"times": "1"}})",                            // wrong type
      R"({"fs.write": {"time": 1}})",                               // unknown field
      R"({"fs.write": {"times": -2}})",                             // below -1
      R"({"fs.write": {"pass": -1}})",                              // below 0
      R"({"fs.write": {}, "file.rename": {"error": 4294967296}})",  // one bad spec spoils all
      R"({"fs.write": {"kill": 1}})",                               // kill is true or false
      R"({"fs.write": {"stop": "yes"}})",                           // and so is stop
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    root_.write_file(".system/faults.json", file);
    std::string errors;
    EXPECT_EQ(probe("fs.write a file.rename b fs.write c", &errors),
              "fs.write a: none\nfile.rename b: none\nfs.write c: none\n");
    const auto first = errors.find("faults.json is malformed (");
    EXPECT_NE(first, std::string::npos) << errors;
    EXPECT_EQ(errors.find("faults.json is malformed", first + 1), std::string::npos) << errors;
  }
  std::filesystem::remove(root_ / ".system/faults.json");
  std::string errors;
  EXPECT_EQ(probe("fs.write a", &errors), "fs.write a: none\n");
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace standins::faults
