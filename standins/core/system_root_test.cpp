#include "standins/system_root.h"

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "standins/current_account.h"
#include "testing/temp_system_root.h"

namespace {

TEST(SystemRoot, AcceptsOnlyAbsolutePathsWithoutBlanksQuotesOrBackslashes) {
  const std::pair<const char*, bool> cases[] = {
      {"/tmp/nr-abc", true}, {"", false},           {"relative/root", false},
      {"/tmp/a b", false},   {"/tmp/a\"b", false},  {"/tmp/a\\b", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(standins::root::is_valid(text), valid) << text;
}

TEST(SystemRoot, OverrideWinsOverEnvironmentAndInvalidRootsThrow) {
  setenv("NORV_SYSTEM_ROOT", "/tmp/from-env", 1);
  EXPECT_EQ(standins::root::path(), "/tmp/from-env");
  standins::root::set_for_testing("/tmp/override");
  EXPECT_EQ(standins::root::path(), "/tmp/override");
  standins::root::set_for_testing("/tmp/with blank");
  EXPECT_THROW(standins::root::path(), std::runtime_error);
  standins::root::clear_override();
  unsetenv("NORV_SYSTEM_ROOT");
  setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
  EXPECT_EQ(standins::root::path(), "/tmp/xdg/norv/system-root");
}

class SystemRootFixture : public testing_support::SystemRootTest {};

TEST_F(SystemRootFixture, LaysOutTheWindowsFoldersAndTheMachineRecord) {
  EXPECT_EQ(standins::root::path(), root_.path());
  EXPECT_EQ(std::getenv("NORV_SYSTEM_ROOT"), root_.path().string());
  for (const char* folder : {"Program Files", "ProgramData", "Windows/System32", ".system/pipe"})
    EXPECT_TRUE(std::filesystem::is_directory(root_ / folder)) << folder;
  EXPECT_LT(root_.path().string().size(), 20u);  // room for socket paths below it
  EXPECT_EQ(standins::current_account_name(), "alice");
  setenv("NORV_IDENTITY", "bob", 1);
  EXPECT_EQ(standins::current_account_name(), "bob");
  unsetenv("NORV_IDENTITY");
}

}  // namespace
