#include "standins/system_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "standins/current_account.h"
#include "testing/temp_system_root.h"

namespace {

TEST(SystemRoot, AcceptsOnlyAbsolutePathsWithoutBlanksQuotesOrBackslashes) {
  const std::pair<const char*, bool> cases[] = {
      {"/tmp/nr-abc", true}, {"", false},          {"relative/root", false},
      {"/tmp/a b", false},   {"/tmp/a\"b", false}, {"/tmp/a\\b", false},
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

// The root is judged by the walk from "/" the first time a process asks for it: a root that
// another account owns or may write, or that lies in a folder others may write (not sticky), is
// refused with an error naming it and the folder at fault.
TEST_F(SystemRootFixture, ARootAnotherAccountCouldChangeIsRefusedWithAnErrorNamingIt) {
  constexpr uid_t kNobody = 65534;
  const auto folder = [](const std::filesystem::path& path, mode_t mode, uid_t owner) {
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
  };
  const auto open = folder(root_ / "open", 0777, 0);
  const auto sticky = folder(root_ / "sticky", 01777, 0);
  const struct {
    std::filesystem::path root;
    const char* refusal;  // empty: used
  } cases[] = {
      {folder(root_ / "nobodys", 0755, kNobody), "/nobodys\" is owned by another account"},
      {folder(root_ / "group", 0775, 0), "/group\" is writable by other accounts"},
      {folder(open / "inner", 0755, 0), "/open\" is writable by other accounts"},
      {open / "missing", "/open\" is writable by other accounts"},
      {folder(sticky / "inner", 0755, 0), ""},
      {sticky / "missing", ""},
      {folder(root_ / "roots", 0700, 0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.string());
    standins::root::set_for_testing(c.root);
    if (*c.refusal == '\0') {
      EXPECT_EQ(standins::root::path(), c.root);
      continue;
    }
    try {
      standins::root::path();
      ADD_FAILURE() << "used";
    } catch (const std::runtime_error& error) {
      const std::string text = error.what();
      EXPECT_EQ(
          text.rfind("the system root \"" + c.root.string() + "\" cannot be used: \"" + root_.path().string(),
                     0),
          0u)
          << text;
      EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    }
  }
  standins::root::set_for_testing(root_.path());
}

// A root that is missing is judged by the folder it will be made in; once made it is judged
// itself, so a folder another account made at its name meanwhile is refused before anything is
// laid out in it.
TEST_F(SystemRootFixture, ARootAnotherAccountMadeFirstIsNeverLaidOut) {
  constexpr uid_t kNobody = 65534;
  const auto missing = root_ / "new-root";
  standins::root::set_for_testing(missing);
  EXPECT_EQ(standins::root::path(), missing);
  std::filesystem::create_directory(missing);
  ASSERT_EQ(::chown(missing.c_str(), kNobody, kNobody), 0);
  EXPECT_THROW(standins::root::ensure_layout(), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_empty(missing));

  // Made by this process, it is laid out.
  const auto own = root_ / "own-root";
  standins::root::set_for_testing(own);
  standins::root::ensure_layout();
  EXPECT_TRUE(std::filesystem::is_directory(own / ".system/pipe"));
  standins::root::set_for_testing(root_.path());
}

}  // namespace
