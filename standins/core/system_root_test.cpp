#include "standins/system_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "standins/current_account.h"
#include "standins/faults.h"
#include "standins/journal.h"
#include "testing/stopped_race.h"
#include "testing/temp_system_root.h"
#include "win/known_folders.h"
#include "win/last_error.h"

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

// A root's own folder with what a process reads from it before it may trust anything there: the
// machine's description (its default identity) and the fault file (token.open failing with
// `error`).
void lay_out_records(const std::filesystem::path& root, const std::string& identity, int error) {
  std::filesystem::create_directories(root / ".system");
  std::ofstream(root / ".system/machine.json") << R"({"defaultIdentity": ")" << identity << R"("})";
  std::ofstream(root / ".system/faults.json") << R"({"token.open": {"error": )" << error << "}}";
}

// What a hit on token.open answers: its error, or 0 when nothing is armed.
std::uint32_t token_open_error() {
  const auto fault = standins::faults::hit(standins::faults::token_open, "OpenProcessToken");
  return fault ? fault->error_or(5) : 0;
}

// The fault file and the machine's description are read only from the root as it was judged,
// through the descriptor of the folder the walk judged: never by the root's path, which may name
// another folder by then, and never in a root that is not there yet (a process about to make it
// looks into it once it is there).
TEST_F(SystemRootFixture, TheFaultFileAndTheMachineRecordAreReadOnlyFromTheJudgedRoot) {
  const std::filesystem::path judged = root_ / "judged";
  lay_out_records(judged, "carol", 71);
  standins::root::set_for_testing(judged);
  standins::root::path();
  EXPECT_EQ(standins::default_account_name(), "carol");
  EXPECT_EQ(token_open_error(), 71u);
  // Another folder at the root's name now, with records of its own: the process goes on reading
  // the folder it judged.
  std::filesystem::rename(judged, root_ / "judged-moved");
  lay_out_records(judged, "mallory", 99);
  EXPECT_EQ(standins::default_account_name(), "carol");
  EXPECT_EQ(token_open_error(), 71u);

  // A root missing at the first hits: nothing is looked up in it, and once it is there (made
  // here, as root, with its records) it is judged and read.
  const std::filesystem::path missing = root_ / "missing";
  standins::root::set_for_testing(missing);
  EXPECT_EQ(token_open_error(), 0u);
  EXPECT_EQ(standins::default_account_name(), standins::kSystemAccount);
  ASSERT_EQ(::mkdir(missing.c_str(), 0755), 0);
  lay_out_records(missing, "dave", 72);
  EXPECT_EQ(token_open_error(), 72u);
  EXPECT_EQ(standins::default_account_name(), "dave");
  standins::root::set_for_testing(root_.path());
}

// Whatever makes a missing root first in a process (standin-root init, standin-root show through
// the temporary folder, a known folder asked for with KF_FLAG_CREATE, a journal line) makes it in
// the one place that judges it as it makes it: another account that makes a folder at its name
// after the walk found it missing gets its folder refused with the error a start would give, and
// nothing is written in it.
TEST_F(SystemRootFixture, ARootAnotherAccountMakesBetweenTheJudgementAndTheFirstFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  constexpr uid_t kNobody = 65534;
  const std::string start_refusal = "the start's refusal";
  const struct {
    const char* what;
    std::function<std::string()> maker;
    std::string said;  // a throwing maker says the start's refusal; the others only fail
  } cases[] = {
      {"standin-root init: the layout",
       [] {
         standins::root::ensure_layout();
         return std::string("laid out");
       },
       start_refusal},
      {"standin-root show: SYSTEM's temporary folder",
       [] { return standins::temp_folder(standins::kSystemAccount).string(); }, start_refusal},
      {"an account's temporary folder", [] { return standins::temp_folder("alice").string(); },
       start_refusal},
      {"a known folder made on request",
       [] {
         wchar_t* folder = nullptr;
         const win::HRESULT result =
             win::SHGetKnownFolderPath(win::FOLDERID_ProgramData, win::KF_FLAG_CREATE, nullptr, &folder);
         win::CoTaskMemFree(folder);
         return "HRESULT " + std::to_string(result);
       },
       "HRESULT " + std::to_string(win::E_FAIL)},
      {"a journal line",
       [] {
         return std::string(standins::journal::append("x.jsonl", {{"a", 1}}) ? "written" : "not written");
       },
       "not written"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path missing = root_ / ("raced-" + std::to_string(++round));
    standins::root::set_for_testing(missing);
    // Between the walk that found the root missing and its mkdir, another account (nobody, as
    // root plays it here) makes a folder at the root's name.
    const testing_support::raced_step run = testing_support::race_at_fault_point(
        standins::faults::folder_create, missing.string(), c.maker, [&missing] {
          EXPECT_EQ(::mkdir(missing.c_str(), 0755), 0);
          EXPECT_EQ(::chown(missing.c_str(), kNobody, kNobody), 0);
        });
    EXPECT_TRUE(run.stopped) << "the maker never went to make the root: " << run.said;
    EXPECT_TRUE(run.ended);
    ASSERT_TRUE(std::filesystem::is_directory(missing));
    EXPECT_TRUE(std::filesystem::is_empty(missing)) << "something was made in another account's root";
    // What a process starting now would be told.
    std::string at_start;
    try {
      standins::root::path();
    } catch (const std::runtime_error& error) {
      at_start = error.what();
    }
    EXPECT_EQ(at_start, "the system root \"" + missing.string() + "\" cannot be used: \"" + missing.string() +
                            "\" is owned by another account");
    EXPECT_EQ(run.said, c.said == start_refusal ? at_start : c.said);
  }
  standins::root::set_for_testing(root_.path());
}

}  // namespace
