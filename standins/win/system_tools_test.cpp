// The msiexec.exe and cmd.exe personalities of standin-tool, started the way the installer's
// launchables start them: msiexec refuses a package that is not there and otherwise follows its
// script; cmd.exe runs what follows "/c" with each argument whole and refuses shell syntax.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_test_support.h"
#include "testing/temp_system_root.h"

namespace {

using standins::testing::run_to_end;

class SystemTools : public testing_support::SystemRootTest {
 protected:
  // The notes the tool wrote to the journal, in order.
  std::vector<std::string> notes(const std::string& tool) const {
    std::vector<std::string> found;
    for (const auto& line : root_.journal(tool))
      if (line.contains("note")) found.push_back(line["note"]);
    return found;
  }
};

TEST_F(SystemTools, MsiexecRefusesAMissingPackage) {
  const auto msiexec = root_.install_tool("Windows/System32/msiexec.exe");
  const auto package = root_.write_file("ProgramData/Norrvale/depot/agent.msi", "msi");
  const std::string windows_package = "C:\\ProgramData\\Norrvale\\depot\\agent.msi";
  const std::string missing = "C:\\ProgramData\\Norrvale\\depot\\gone.msi";
  struct Case {
    std::vector<std::string> arguments;
    win::DWORD expected;
  } cases[] = {
      {{"/i", windows_package, "/qn"}, 0},
      {{"/I", "\"" + windows_package + "\"", "/quiet"}, 0},          // switch case and quotes do not matter
      {{"-package", package.string()}, 0},                           // a native path
      {{"/fa", windows_package}, 0},                                 // a repair
      {{"/x", "{11111111-2222-3333-4444-555555555555}", "/qn"}, 0},  // a product code is not looked up
      {{"/i", missing, "/qn"}, 1619},
      {{"/x"}, 1619},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(run_to_end(msiexec, c.arguments), c.expected);
  }
  EXPECT_EQ(notes("msiexec.exe"),
            (std::vector<std::string>{"package not found: " + missing, "package not found: "}));
}

TEST_F(SystemTools, MsiexecEndsWithTheScriptedCodeUnlessThePackageIsMissing) {
  const auto msiexec = root_.install_tool("Windows/System32/msiexec.exe");
  root_.write_file("ProgramData/Norrvale/depot/agent.msi", "msi");
  root_.script("msiexec.exe", {{"exitCode", 3010}, {"cases", {{{"argsContain", "/x"}, {"exitCode", 1605}}}}});
  struct Case {
    std::vector<std::string> arguments;
    win::DWORD expected;
  } cases[] = {
      {{"/i", "C:\\ProgramData\\Norrvale\\depot\\agent.msi", "/qn"}, 3010},
      {{"/x", "{11111111-2222-3333-4444-555555555555}", "/qn"}, 1605},
      {{"/i", "C:\\ProgramData\\Norrvale\\depot\\gone.msi", "/qn"}, 1619},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(run_to_end(msiexec, c.arguments), c.expected);
  }
}

TEST_F(SystemTools, CmdRunsTheCommandAfterSlashCWithItsExitCode) {
  const auto cmd = root_.install_tool("Windows/System32/cmd.exe");
  root_.install_tool("Windows/System32/msiexec.exe");
  root_.install_tool("Program Files/Norrvale/norvtest_helper.exe");
  root_.script("norvtest_helper.exe", {{"exitCode", "0x80070002"}});
  struct Case {
    std::vector<std::string> arguments;
    win::DWORD expected;
  } cases[] = {
      // The exit code comes back whole, 32 bits.
      {{"/c", "C:\\Program Files\\Norrvale\\norvtest_helper.exe", "two words", "x"}, 0x80070002},
      {{"/C", "msiexec.exe", "/i", "C:\\missing.msi"}, 1619},  // found in System32
      {{"/c", "nothing_here.exe"}, 9009},
      {{"/c"}, 0},
      {{"/k", "msiexec.exe"}, 1},
      {{}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(run_to_end(cmd, c.arguments), c.expected);
  }
  // The program got each argument as it came, "two words" whole.
  const auto helper = root_.journal("norvtest_helper.exe");
  ASSERT_EQ(helper.size(), 1u);
  EXPECT_EQ(helper[0]["argv"], nlohmann::json({"two words", "x"}));
  EXPECT_EQ(root_.journal("msiexec.exe").front()["argv"], nlohmann::json({"/i", "C:\\missing.msi"}));
}

TEST_F(SystemTools, CmdRefusesShellSyntaxAndStartsNothing) {
  const auto cmd = root_.install_tool("Windows/System32/cmd.exe");
  root_.install_tool("Windows/System32/norvtest_helper.exe");
  const std::vector<std::string> injected = {"a & b", "a | b", "a < b", "a > b", "a ^& b", "%PATH%"};
  for (const auto& argument : injected) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(run_to_end(cmd, {"/c", "norvtest_helper.exe", "/q", argument}), 1u);
  }
  EXPECT_TRUE(root_.journal("norvtest_helper.exe").empty());
  const auto refused = notes("cmd.exe");
  ASSERT_EQ(refused.size(), injected.size());
  for (std::size_t i = 0; i < injected.size(); ++i)
    EXPECT_EQ(refused[i], "shell syntax refused: " + injected[i]);
}

}  // namespace
