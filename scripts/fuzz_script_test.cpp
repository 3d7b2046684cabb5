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

  // The copy's scripts/fuzz with `arguments` after its seconds, in `session`, the build leaving
  // `unmade` (blank-separated programs) unmade; its exit status.
  int fuzz(const fs::path& repository, const std::vector<std::string>& arguments,
           const script_testing::Session& session, const std::string& unmade) {
    std::vector<std::string> argv{"/bin/bash", (repository / "scripts/fuzz").string(), "1"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> environment = session.environment;
    environment["PATH"] = fakes_.string() + ":" + (path ? path : "/usr/bin:/bin");
    environment["NORV_TEST_UNMADE"] = unmade;
    environment["NORV_FUZZ_JOBS"] = "4";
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
// named targets alone are run. A declared target that was not built, or whose declaration cannot be
// read, fails the run with a line that says so; a named target that is not declared is refused
// before anything is built.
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
    bool every_locale = true;  // else in C alone (a whole run of every target takes seconds)
  } cases[] = {
      {"no target named", {}},
      {"two targets named", {declared.back().name, declared.front().name}},
      {"a declared target the build does not make", {}, "fuzz_" + unmade, "", 1, nullptr, false},
      {"a declaration whose name is on the next line",
       {},
       "",
       "norv_fuzz_target(\n  late SOURCES late.cpp)\n",
       1,
       "scripts/fuzz: the name of the fuzz target declared at fuzz/CMakeLists.txt:"},
      {"a named target that is not declared",
       {"not_declared"},
       "",
       "",
       2,
       "scripts/fuzz: fuzz/CMakeLists.txt declares no fuzz target not_declared "},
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
      const int status = fuzz(repository, c.named, session, c.unmade);
      const std::string& output = script_->output();
      EXPECT_EQ(status, c.status) << output;
      if (c.refused != nullptr) {
        EXPECT_EQ(output.rfind(c.refused, 0), 0u) << output;
        EXPECT_EQ(output.find('\n'), output.size() - 1) << "more than the script's one line: " << output;
        EXPECT_FALSE(fs::exists(repository / "build-fuzz/fuzz")) << "built before the refusal";
        continue;
      }
      // A line per target run, in the order named (or declared).
      std::vector<Declared> run;
      for (const std::string& name : c.named) {
        for (const Declared& target : declared) {
          if (target.name == name) run.push_back(target);
        }
      }
      if (c.named.empty()) run = declared;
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
