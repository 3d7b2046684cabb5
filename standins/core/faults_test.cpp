#include "standins/faults.h"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standins/glob_match.h"
#include "testing/temp_system_root.h"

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
  EXPECT_FALSE(hit("fs.writes", "x"));
  for (const auto point : {file_rename, file_delete, file_share, fs_write, fs_read, fs_free_space,
                           knownfolder, token_open, registry_write, dbghelp_missing, geo_missing,
                           pipe_connect, process_create, wts_query_user_token, dpapi_unprotect})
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

TEST_F(FaultFile, AMalformedFileArmsNothingAndSaysSoOnce) {
  const char* files[] = {
      "not json",
      "[]",
      R"({"fs.writes": {}})",                                       // unknown point
      R"({"fs.write": {"times": "1"}})",                            // wrong type
      R"({"fs.write": {"time": 1}})",                               // unknown field
      R"({"fs.write": {"times": -2}})",                             // below -1
      R"({"fs.write": {}, "file.rename": {"error": 4294967296}})",  // one bad spec spoils all
      R"({"fs.write": {"kill": 1}})",                               // kill is true or false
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
