// Placeholder expansion of manifest paths and command lines into native paths of the system root.

#include "installer/path_expansion.h"

#include <gtest/gtest.h>

#include "platform/paths/paths.h"
#include "testing/temp_system_root.h"

namespace norv::installer {
namespace {

class PathExpansion : public testing_support::SystemRootTest {
 protected:
  // Expected paths are built under the test's temporary root, which is where Windows text rooted
  // at a drive lands.
  std::string in_root(const std::string& relative) const { return (root_.path() / relative).string(); }
};

// Replacement runs before the conversion to a native path, so the order decides the results:
// "{tag}" first becomes "C:\Tools" and then the root's "Tools". "{depot}\bin/tool.exe" becomes
// text that already starts with "/", so only its backslash changes and it is not placed under the
// root a second time.
TEST_F(PathExpansion, TextsExpandToNativePaths) {
  const std::string depot = in_root("D");
  const std::string backend = norv::paths::install_root();
  struct Case {
    std::string text;
    tag_map tags;
    std::string expected;
  } cases[] = {
      {"", {}, ""},
      {"a\\b/c", {}, "a/b/c"},
      {"{depot}\\bin/tool.exe", {}, depot + "/bin/tool.exe"},
      {"{backend_root}\\x.dll", {}, backend + "/x.dll"},
      {"{unknown}\\x", {}, "{unknown}/x"},
      {"{depot}\\a", {{"{depot}", "X"}}, "X/a"},
      {"C:\\Data\\x.txt", {}, in_root("Data/x.txt")},
      {"D:\\Logs\\y.log", {}, in_root(".drives/D/Logs/y.log")},
      // A later key (in byte order) replaces what an earlier key's text brought in...
      {"{a}", {{"{a}", "{b}/1"}, {"{b}", "two"}}, "two/1"},
      // ...but an earlier key never sees what a later key brings in.
      {"{b}", {{"{a}", "one"}, {"{b}", "{a}/2"}}, "{a}/2"},
      // A text that holds its own key is inserted once: expansion ends.
      {"{loop}\\x", {{"{loop}", "{loop}{loop}"}}, "{loop}{loop}/x"},
      {"{tag}", {{"{tag}", "C:\\Tools"}}, in_root("Tools")},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_installer_path(c.text, depot, c.tags), c.expected) << c.text;
}

// The test for a leading "/" looks at the argument as written. "{depot}" starts with a brace and
// is therefore expanded, although its result starts with "/", while "/log={depot}\x.log" keeps
// both its placeholder and its backslash.
TEST_F(PathExpansion, CommandLineKeepsSwitchesAndExpandsTheRest) {
  const std::string depot = in_root("D");
  norv::protocol::installer::CommandLine command;
  command.set_executable("{depot}/setup.exe");
  command.set_is_system(true);
  for (const char* argument : {"/log={depot}\\x.log", "-log={depot}/x.log", "", "{depot}", "/S"})
    command.add_arguments(argument);

  // No text names "{extra}", so the additional tag must change nothing.
  const auto expanded = expand_command_line(command, depot, {{"{extra}", "unused"}});
  EXPECT_EQ(expanded.executable(), depot + "/setup.exe");
  EXPECT_TRUE(expanded.is_system());
  // The empty argument keeps its place; dropping it would shift the ones after it.
  ASSERT_EQ(expanded.arguments_size(), 5);
  EXPECT_EQ(expanded.arguments(0), "/log={depot}\\x.log");
  EXPECT_EQ(expanded.arguments(1), "-log=" + depot + "/x.log");
  EXPECT_EQ(expanded.arguments(2), "");
  EXPECT_EQ(expanded.arguments(3), depot);
  EXPECT_EQ(expanded.arguments(4), "/S");
  EXPECT_EQ(command.executable(), "{depot}/setup.exe") << "the input stays as it was";
}

// Only a driver's source is rewritten. The package name and the destination hold placeholders too,
// so expanding either by mistake would show.
TEST_F(PathExpansion, DriverSourcesExpandOtherFieldsStay) {
  norv::protocol::installer::DriverPackage package;
  package.set_package_name("{depot}");
  auto& driver = *package.add_drivers();
  driver.set_source("{depot}\\drivers\\a.inf");
  driver.set_destination("{system_dir}\\drivers");
  package.add_drivers()->set_source("b.inf");

  const auto expanded = expand_driver_package(package, in_root("D"));
  EXPECT_EQ(expanded.package_name(), "{depot}");
  EXPECT_EQ(expanded.drivers(0).source(), in_root("D/drivers/a.inf"));
  EXPECT_EQ(expanded.drivers(0).destination(), "{system_dir}\\drivers");
  // A relative source is not joined to the depot folder.
  EXPECT_EQ(expanded.drivers(1).source(), "b.inf");
}

}  // namespace
}  // namespace norv::installer
