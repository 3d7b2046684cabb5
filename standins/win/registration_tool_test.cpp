// The registration tool's stand-in (regsvr32.exe): it journals its arguments as given and ends
// with 3 when the library it names is not there, 1 when it names none, else 0 or its script's
// code.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_test_support.h"
#include "testing/temp_system_root.h"

namespace {

using standins::testing::run_to_end;

// The empty body is enough: SystemRootTest supplies root_, which the test uses to place files, set
// the tool's script and read its journal.
class RegistrationToolStandin : public testing_support::SystemRootTest {};

TEST_F(RegistrationToolStandin, EndsWithThreeForAMissingLibraryAndJournalsItsArguments) {
  const auto tool = root_.install_tool("Windows/System32/regsvr32.exe");
  const auto library = root_.write_file("Program Files/Norrvale/Co Lib/comp.dll", "library");
  // This file exists so that the scripted code can be reached at all; a missing library ends with
  // 3 before the script has a say.
  root_.write_file("Program Files/Norrvale/scripted.dll", "library");
  // Arguments containing "scripted" select 5, others 0. The path of scripted-missing.dll matches
  // too, yet its row expects 3, which pins that the check for the file outranks the script.
  root_.script("regsvr32.exe",
               {{"exitCode", 0}, {"cases", {{{"argsContain", "scripted"}, {"exitCode", 5}}}}});
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    win::DWORD expected;
  } cases[] = {
      {"register, native path with a blank", {"/s", library.string()}, 0},
      {"unregister", {"/u", "/s", library.string()}, 0},
      {"Windows text", {"/s", "C:\\Program Files\\Norrvale\\Co Lib\\comp.dll"}, 0},
      {"forward slashes", {"/s", "C:/Program Files/Norrvale/Co Lib/comp.dll"}, 0},
      {"missing library", {"/s", (root_ / "Program Files/Norrvale/none.dll").string()}, 3},
      {"a folder is no library", {"/s", (root_ / "Program Files/Norrvale").string()}, 3},
      {"quotes stay part of the name", {"/s", "\"" + library.string() + "\""}, 3},
      {"scripted code", {"/s", (root_ / "Program Files/Norrvale/scripted.dll").string()}, 5},
      {"scripted, but missing", {"/s", (root_ / "Program Files/Norrvale/scripted-missing.dll").string()}, 3},
      {"no library", {"/u", "/s"}, 1},
  };
  // The runs must follow the order of the table, because the journal is compared with it by
  // position below.
  for (const auto& c : cases) EXPECT_EQ(run_to_end(tool, c.arguments), c.expected) << c.name;

  const auto journal = root_.journal("regsvr32.exe");
  // Failed runs are journaled as well, so the count is that of all cases. This has to be an
  // ASSERT, since the loop below indexes cases by journal position.
  ASSERT_EQ(journal.size(), std::size(cases));
  for (std::size_t i = 0; i < journal.size(); ++i)
    EXPECT_EQ(journal[i]["argv"], nlohmann::json(cases[i].arguments)) << cases[i].name;
}

}  // namespace
