// scripts/fuzz through its own entry, run by bash from a copy of the scripts beside the fuzz
// targets that fuzz/CMakeLists.txt declares, in sessions of several locales. Nothing is built or
// fuzzed: cmake is found first on PATH as a stand-in that makes, for each target it is asked to
// build, a program that answers as libFuzzer does at the end of a run (and notes how it was
// started); install-deps in the copy does nothing, and dpkg-query finds clang installed.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scripts/session_locales.h"
#include "testing/script_process.h"
#include "testing/temp_system_root.h"

namespace fuzz_script_testing {
namespace {

namespace fs = std::filesystem;

// The script's run of stand-ins, on a busy two-core machine.
constexpr std::chrono::seconds kRunLimit{120};

// What the stand-in fuzzers report, as the script shows it.
constexpr const char* kReport = ": 7 execs (7/s), 3 edges, 0 findings";

// The line that follows a refusal of the script's arguments.
constexpr const char* kUsage = "usage: scripts/fuzz [seconds] [target ...]\n";

std::string read_whole(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A target fuzz/CMakeLists.txt declares: its name and the MAX_LEN it gives, if any.
struct Declared {
  std::string name;
  std::optional<std::string> max_len;
};

// The declarations of fuzz/CMakeLists.txt, each a line that starts "norv_fuzz_target(<name> ".
std::vector<Declared> declared_targets() {
  std::vector<Declared> declared;
  std::istringstream lines(read_whole(NORV_FUZZ_TARGETS));
  const std::string start = "norv_fuzz_target(";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(start, 0) != 0) continue;
    Declared target{line.substr(start.size(), line.find(' ') - start.size()), std::nullopt};
    const std::size_t max_len = line.find(" MAX_LEN ");
    if (max_len != std::string::npos) {
      const std::size_t digits = max_len + std::strlen(" MAX_LEN ");
      target.max_len = line.substr(digits, line.find_first_not_of("0123456789", digits) - digits);
    }
    declared.push_back(std::move(target));
  }
  return declared;
}

class FuzzScriptTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    SystemRootTest::SetUp();
    fakes_ = root_ / "fakes";
    fs::create_directory(fakes_);
    testing_support::write_shell_program(fakes_ / "dpkg-query", "printf 'install ok installed'\n");
    // Makes the programs of the targets after --target, but those NORV_TEST_UNMADE names.
    testing_support::write_shell_program(
        fakes_ / "cmake",
        "[ \"$1\" = --build ] || exit 0\n"
        "folder=$2\n"
        "while [ $# -gt 0 ] && [ \"$1\" != --target ]; do shift; done\n"
        "[ $# -gt 0 ] && shift\n"
        "mkdir -p \"$folder/fuzz\"\n"
        "for target in \"$@\"; do\n"
        "  case \" $NORV_TEST_UNMADE \" in *\" $target \"*) continue ;; esac\n"
        "  printf '%s\\n' '#!/bin/sh' 'echo \"$*\" > \"$0.started\"' 'echo \"#2 INITED cov: 3 ft: 3\"' \\\n"
        "    'echo \"stat::number_of_executed_units: 7\"' 'echo \"stat::average_exec_per_sec: 7\"' \\\n"
        "    > \"$folder/fuzz/$target\"\n"
        "  chmod 755 \"$folder/fuzz/$target\"\n"
        "done\n");
  }

  // A copy of the repository's scripts/fuzz and scripts/build-folder in `repository`, a stand-in
  // scripts/install-deps, and fuzz/CMakeLists.txt with `more` after its declarations.
  static void lay_out(const fs::path& repository, const std::string& more) {
    fs::create_directories(repository / "scripts");
    fs::create_directories(repository / "fuzz");
    const fs::path scripts = fs::path(NORV_FUZZ_SCRIPT).parent_path();
    for (const char* script : {"fuzz", "build-folder"})
      fs::copy_file(scripts / script, repository / "scripts" / script);
    testing_support::write_shell_program(repository / "scripts/install-deps", "exit 0\n");
    std::ofstream(repository / "fuzz/CMakeLists.txt") << read_whole(NORV_FUZZ_TARGETS) << more;
  }

  // The copy's scripts/fuzz with `seconds` and `arguments` after them, `jobs` at once, in
  // `session`, the build leaving `unmade` (blank-separated programs) unmade; its exit status.
  int fuzz(const fs::path& repository, const std::string& seconds, const std::vector<std::string>& arguments,
           const std::string& jobs, const script_testing::Session& session, const std::string& unmade) {
    std::vector<std::string> argv{"/bin/bash", (repository / "scripts/fuzz").string(), seconds};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> environment = session.environment;
    environment["PATH"] = fakes_.string() + ":" + (path ? path : "/usr/bin:/bin");
    environment["NORV_TEST_UNMADE"] = unmade;
    environment["NORV_FUZZ_JOBS"] = jobs;
    environment["NORV_BUILD_DIR"] = "build-fuzz";  // its default, whatever this process was given
    script_ = std::make_unique<testing_support::ScriptProcess>(argv, environment, root_.path());
    return script_->wait_for_exit(kRunLimit);
  }

  fs::path fakes_;
  std::unique_ptr<testing_support::ScriptProcess> script_;
};

// Without a target named, every target fuzz/CMakeLists.txt declares is built and run, with the
// MAX_LEN it declares, whatever the session's locale (in Turkish, a bracket's a-z leaves out "i",
// and the script once skipped every target with an "i" in its name and still answered success);
// named targets alone are run. A declaration is read as cmake reads it: its command's name in any
// case, its arguments over several lines, none inside a comment. A declared target that was not
// built, or whose declaration cannot be read (a variable's value, which only cmake knows), fails the
// run with a line that says so; a named target that is not declared is refused before anything is
// built. So are seconds, or NORV_FUZZ_JOBS, that are not a whole number from 1 to 2147483647, with
// the usage line: libFuzzer reads a word, 0 and 2^32 alike as no limit, and the run went on for
// ever; with no job at once, its wait for a free one never ended.
TEST_F(FuzzScriptTest, EveryDeclaredTargetIsBuiltAndRunOrTheRunFails) {
  const std::vector<Declared> declared = declared_targets();
  ASSERT_GE(declared.size(), 2u);
  const std::string unmade = declared[1].name;
  const struct {
    const char* what;
    std::vector<std::string> named;
    std::string unmade = {};  // a declared target the build does not make
    std::string more = {};    // added to fuzz/CMakeLists.txt
    int status = 0;
    // The output's start when it is one line (a refusal); otherwise one line per target run.
    const char* refused = nullptr;
    bool every_locale = true;         // else in C alone (a whole run of every target takes seconds)
    std::vector<Declared> also = {};  // what `more` declares
    std::string seconds = "1";
    std::string jobs = "4";
    bool usage = false;  // `refused` is the whole first line, the usage line follows
  } cases[] = {
      {"no target named", {}},
      {"two targets named", {declared.back().name, declared.front().name}},
      {"a declared target the build does not make", {}, "fuzz_" + unmade, "", 1, nullptr, false},
      {.what = "a declaration whose name is on the next line",
       .named = {"late"},
       .more = "norv_fuzz_target(\n  late SOURCES late.cpp)\n",
       .also = {{"late", std::nullopt}}},
      {"a named target that is not declared",
       {"not_declared"},
       "",
       "",
       2,
       "scripts/fuzz: fuzz/CMakeLists.txt declares no fuzz target not_declared "},
      {.what = "a declaration in upper case",
       .named = {"late"},
       .more = "NORV_FUZZ_TARGET(late SOURCES late.cpp)\n",
       .also = {{"late", std::nullopt}}},
      {.what = "a declaration over two lines, its MAX_LEN on the second",
       .named = {"late"},
       .more = "norv_fuzz_target(late SOURCES late.cpp\n  MAX_LEN 1234)\n",
       .also = {{"late", "1234"}}},
      {.what = "a declaration inside a bracket comment",
       .named = {"ghost"},
       .more = "#[[\nnorv_fuzz_target(ghost SOURCES ghost.cpp)\n]]\n",
       .status = 2,
       .refused = "scripts/fuzz: fuzz/CMakeLists.txt declares no fuzz target ghost "},
      {.what = "a declaration in upper case whose name is a variable's value",
       .named = {},
       .more = "NORV_FUZZ_TARGET(${late} SOURCES late.cpp)\n",
       .status = 1,
       .refused = "scripts/fuzz: the name of the fuzz target declared at fuzz/CMakeLists.txt:"},
      {.what = "a declaration whose MAX_LEN is a variable's value",
       .named = {},
       .more = "norv_fuzz_target(late SOURCES late.cpp MAX_LEN ${size})\n",
       .status = 1,
       .refused = "scripts/fuzz: the MAX_LEN of the fuzz target late declared at fuzz/CMakeLists.txt:"},
      {.what = "a target named where the seconds go",
       .named = {},
       .status = 2,
       .refused = "scripts/fuzz: the seconds must be a whole number from 1 to 2147483647, not zip_reader",
       .seconds = "zip_reader",
       .usage = true},
      {.what = "a word that is neither seconds nor a target",
       .named = {},
       .status = 2,
       .refused = "scripts/fuzz: the seconds must be a whole number from 1 to 2147483647, not nosuch",
       .seconds = "nosuch",
       .usage = true},
      {.what = "no seconds",
       .named = {},
       .status = 2,
       .refused = "scripts/fuzz: the seconds must be a whole number from 1 to 2147483647, not 0",
       .seconds = "0",
       .usage = true},
      {.what = "more seconds than libFuzzer holds",
       .named = {},
       .status = 2,
       .refused = "scripts/fuzz: the seconds must be a whole number from 1 to 2147483647, not 4294967296",
       .seconds = "4294967296",
       .usage = true},
      {.what = "no job at once",
       .named = {},
       .status = 2,
       .refused = "scripts/fuzz: NORV_FUZZ_JOBS must be a whole number from 1 to 2147483647, not 0",
       .jobs = "0",
       .usage = true},
  };
  int n = 0;
  const std::vector<script_testing::Session> sessions = script_testing::locale_sessions(root_ / "locales");
  for (const auto& session : sessions) {
    SCOPED_TRACE(session.what);
    for (const auto& c : cases) {
      if (!c.every_locale && &session != &sessions.front()) continue;
      SCOPED_TRACE(c.what);
      const fs::path repository = root_ / ("case-" + std::to_string(++n));
      lay_out(repository, c.more);
      const int status = fuzz(repository, c.seconds, c.named, c.jobs, session, c.unmade);
      const std::string& output = script_->output();
      EXPECT_EQ(status, c.status) << output;
      if (c.refused != nullptr) {
        if (c.usage) {
          EXPECT_EQ(output, c.refused + ("\n" + std::string(kUsage)));
        } else {
          EXPECT_EQ(output.rfind(c.refused, 0), 0u) << output;
          EXPECT_EQ(output.find('\n'), output.size() - 1) << "more than the script's one line: " << output;
        }
        EXPECT_FALSE(fs::exists(repository / "build-fuzz/fuzz")) << "built before the refusal";
        continue;
      }
      // A line per target run, in the order named (or declared).
      std::vector<Declared> all = declared;
      all.insert(all.end(), c.also.begin(), c.also.end());
      std::vector<Declared> run;
      for (const std::string& name : c.named) {
        for (const Declared& target : all) {
          if (target.name == name) run.push_back(target);
        }
      }
      if (c.named.empty()) run = all;
      std::string expected;
      for (const Declared& target : run) {
        const fs::path program = repository / "build-fuzz/fuzz" / ("fuzz_" + target.name);
        if (target.name == unmade && !c.unmade.empty()) {
          expected += target.name + ": not built (no program ./build-fuzz/fuzz/fuzz_" + target.name + ")\n";
          continue;
        }
        expected += target.name + kReport + "\n";
        const std::string started = read_whole(program.string() + ".started");
        EXPECT_EQ(started.find(" -max_len="), started.rfind(" -max_len=")) << started;
        EXPECT_EQ(started.find(" -max_len=") != std::string::npos, target.max_len.has_value())
            << target.name << ": " << started;
        if (target.max_len) {
          EXPECT_NE(started.find(" -max_len=" + *target.max_len + " "), std::string::npos)
              << target.name << ": " << started;
        }
      }
      EXPECT_EQ(output, expected);
    }
  }
}

}  // namespace
}  // namespace fuzz_script_testing
