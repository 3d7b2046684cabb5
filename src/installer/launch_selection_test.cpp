// Launch conditions, Windows Installer recognition, the integration-install check, brand
// replacement and the command-line text forms.

#include "installer/launch_selection.h"

#include <gtest/gtest.h>

#include "installer/command_line_text.h"

namespace norv::installer {
namespace {

using Launchable = norv::protocol::installer::Installer::Launchable;

// Checks each named mask in each case, so the sets below also say which masks must stay out. The
// bits add up: 1 install, 2 update, 4 restart, 16 manual, 32 automatic. A mask of a single bit
// lacks either the occasion or the origin and so runs nowhere.
TEST(LaunchCondition, MasksAgainstKindsAndOrigins) {
  const std::int32_t named[] = {Launchable::DO_NOT_LAUNCH,
                                Launchable::INSTALL_BIT,
                                Launchable::UPDATE_BIT,
                                Launchable::RESTART_BIT,
                                Launchable::MANUAL_BIT,
                                Launchable::AUTO_BIT,
                                Launchable::ANY_INSTALL,
                                Launchable::ANY_UPDATE,
                                Launchable::ANY_INSTALL_UPDATE,
                                Launchable::ANY_RESTART,
                                Launchable::ANY_INSTALL_UPDATE_RESTART,
                                Launchable::AUTO_UPDATE,
                                Launchable::MANUAL_UPDATE,
                                Launchable::MANUAL_INSTALL_UPDATE,
                                Launchable::MANUAL_UPDATE_RESTART,
                                Launchable::MANUAL_INSTALL_UPDATE_RESTART,
                                Launchable::UNCONDITIONAL};
  // The masks that run, per kind and origin; every other named mask does not.
  struct Case {
    // 7 and -1 are unnamed kinds: they go to the default branch of the switch, where 0x7FFFFFFF
    // alone passes.
    std::int32_t kind;
    bool automatic;
    // For kind 0 started manually, 19 (16 + 2 + 1) is listed; the automatic row leaves it out,
    // because 19 lacks 32, and keeps 49 (32 + 16 + 1).
    std::set<std::int32_t> run;
  } cases[] = {
      {0, false, {49, 51, 55, 19, 23, 0x7FFFFFFF}},
      {0, true, {49, 51, 55, 0x7FFFFFFF}},
      {1, false, {18, 19, 22, 23, 50, 51, 55, 0x7FFFFFFF}},
      {1, true, {34, 50, 51, 55, 0x7FFFFFFF}},
      {2, false, {52, 55, 22, 23, 0x7FFFFFFF}},
      {2, true, {52, 55, 0x7FFFFFFF}},
      {7, false, {0x7FFFFFFF}},
      {7, true, {0x7FFFFFFF}},
      {-1, false, {0x7FFFFFFF}},
  };
  for (const auto& c : cases)
    for (const std::int32_t mask : named)
      EXPECT_EQ(launch_condition_met(mask, c.kind, c.automatic), c.run.count(mask) == 1)
          << "mask " << mask << ", kind " << c.kind << (c.automatic ? ", automatic" : ", manual");
}

norv::protocol::installer::CommandLine command(const std::string& executable,
                                               std::initializer_list<const char*> arguments) {
  norv::protocol::installer::CommandLine result;
  result.set_executable(executable);
  for (const char* argument : arguments) result.add_arguments(argument);
  return result;
}

// The name must include its extension, so plain msiexec is not recognised, and an argument counts
// just behind cmd.exe, so setup.exe with msiexec.exe as an argument is not either.
TEST(WindowsInstallerCommand, RecognisedByExecutableOrCmdArgument) {
  struct Case {
    norv::protocol::installer::CommandLine command;
    bool expected;
  } cases[] = {
      {command("D:\\Windows\\System32\\MsiExec.EXE", {"/i", "x.msi"}), true},
      {command("cmd.exe", {"/c", "MSIEXEC.exe /i x.msi"}), true},
      {command("C:\\Windows\\System32\\CMD.EXE", {"/c", "start", "msiexec.exe"}), true},
      {command("cmd.exe", {"/c", "setup.exe"}), false},
      {command("msiexec", {"/i", "x.msi"}), false},
      {command("setup.exe", {"msiexec.exe"}), false},
      {command("", {}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_msiexec_command(c.command), c.expected) << c.command.ShortDebugString();
}

// Each condition is broken in turn: a filled path, an absent key and a missing group all give
// false; the one true case has the group and an empty path.
TEST(IntegrationInstall, OnlyAnEmptyPluginPathWithTheGroupCounts) {
  const std::set<std::string> with_group{"a", "integration_install"};
  EXPECT_FALSE(is_integration_install_without_plugin_path(with_group, {{"{plugin_path}", "D:\\P"}}));
  EXPECT_TRUE(is_integration_install_without_plugin_path(with_group, {{"{plugin_path}", ""}}));
  EXPECT_FALSE(is_integration_install_without_plugin_path(with_group, {{"{other}", ""}}));
  EXPECT_FALSE(is_integration_install_without_plugin_path({"a"}, {{"{plugin_path}", ""}}));
}

// The case that replaces {brand} by {brand}x is the critical one: a search that began again at the
// inserted text would find {brand} each time and never finish.
TEST(ReplaceAll, ReplacementIsNeverScannedAgain) {
  struct Case {
    std::string text, from, to, expected;
  } cases[] = {
      {"{brand} {brand}", "{brand}", "B", "B B"},
      {"{brand} {brand}", "{brand}", "{brand}x", "{brand}x {brand}x"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
      {"xyz", "q", "r", "xyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected) << c.text;
  // The bytes of Ä lie outside A to Z, so it keeps its capital form.
  EXPECT_EQ(to_lower("MsiExec.EXE Ä"), "msiexec.exe Ä");
}

TEST(CommandLineText, ThreeFormsForLogs) {
  const auto setup = command("/r/D/setup.exe", {"/S", "a b"});
  // This form quotes the program alone; the argument that contains a space is joined as it stands,
  // without quotes of its own.
  EXPECT_EQ(process_command_line_text(setup), "\"/r/D/setup.exe\" /S a b");
  // The wide form has no quotes and puts a space after each argument, the last one included.
  EXPECT_EQ(console_user_command_line_text(setup), L"/r/D/setup.exe /S a b ");
  EXPECT_EQ(command_line_log_text(setup),
            "executable: \"/r/D/setup.exe\" arguments: \"/S\" arguments: \"a b\"");
  EXPECT_EQ(process_command_line_text(command("x", {})), "\"x\"");
}

}  // namespace
}  // namespace norv::installer
