// Runs of the built programs while another account tries to take SQLite's locks on the system's
// databases (the registry, the security records). SQLite coordinates its writers with byte-range
// locks on a database file and its "-shm" file, and any account that can open them, if only for
// reading, can take a reader's locks there and hold every writer up. So no other account may open
// them: on a root that is open to every account, as a machine's is, the other account opens none
// of them, and a registry an earlier layout left open to it is carried out of its reach.

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin_installer/app/program_test_support.h"
#include "testing/foreign_sqlite_reader.h"
#include "testing/installer_harness/fixture_machine.h"
#include "testing/installer_harness/standin_process.h"
#include "testing/temp_system_root.h"
#include "win/registry.h"
#include "win/security.h"

namespace plugin_installer_app_testing {
namespace {

namespace fs = std::filesystem;
namespace installer = testing_support::installer;

// A run that another account's locks hold up waits for them for good, or fails after the
// registry's five seconds; a free one ends in a few seconds, even on a busy sanitizer build.
constexpr std::chrono::seconds kRunLimit{90};
constexpr const char* kSetProbe = "set HKEY_LOCAL_MACHINE\\SOFTWARE\\Probe v sz y";

// Adds the key HKLM\SOFTWARE\`name` to the registry database `database` as a program of an earlier
// build would, ending with the change in the write-ahead log: no checkpoint when it closes, so the
// log and its index stay beside the database. Through `connection` when given (left open).
// The database stands as the earlier layout left it, open to others on purpose where a test says
// so: it is the fixture, not a database of the system's.
void add_key_to_the_log(const fs::path& database, const char* name, sqlite3* connection = nullptr) {
  sqlite3* own = nullptr;
  if (connection == nullptr) {
    ASSERT_EQ(sqlite3_open(database.c_str(), &own), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(own, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    connection = own;
  }
  const std::string insert =
      std::string(
          "PRAGMA wal_autocheckpoint=0; PRAGMA journal_mode=WAL;"
          "INSERT INTO keys(parent, name, fold) SELECT id, '") +
      name + "', upper('" + name +
      "') FROM keys WHERE fold = 'SOFTWARE' AND parent = (SELECT id FROM keys WHERE parent = 0 AND"
      " fold = 'HKEY_LOCAL_MACHINE');";
  EXPECT_EQ(sqlite3_exec(connection, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(connection);
  if (own != nullptr) {
    EXPECT_EQ(sqlite3_close(own), SQLITE_OK);
  }
}

class ForeignDatabaseLockTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    // Open to every account, as a machine's root is: what keeps the databases to root is their
    // own folder and modes.
    fs::permissions(root_.path(), fs::perms(0755));
  }

  fs::path system() const { return root_ / ".system"; }

  // Every file below .system whose name holds ".sqlite", with the names of the earlier layout,
  // which kept the databases and their companions in .system itself.
  std::vector<fs::path> database_files() const {
    std::vector<fs::path> files;
    for (const char* database : {"registry.sqlite", "security.sqlite"})
      for (const char* companion : {"", "-wal", "-shm", "-journal"})
        files.push_back(system() / (std::string(database) + companion));
    for (const auto& entry : fs::recursive_directory_iterator(system()))
      if (entry.path().filename().string().find(".sqlite") != std::string::npos &&
          entry.path().parent_path() != system())
        files.push_back(entry.path());
    return files;
  }

  // The databases' folder and every file in it are root's alone.
  void expect_private_databases() const {
    const fs::path folder = system() / "databases";
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.symlink_status().permissions() & fs::perms(077), fs::perms::none) << entry.path();
  }
};

TEST_F(ForeignDatabaseLockTest, AnotherAccountOpensNoneOfTheDatabaseFilesAndHoldsNoWriterUp) {
  installer::machine state;
  state.runtime_installed = true;
  state.certificate_marker = true;
  installer::prepare_machine(root_, state);
  // The registry open in this process (its "-shm" file is there while a connection is open) and
  // the security records made, as on a machine whose services run.
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, win::KEY_READ, &key), 0);
  win::RegCloseKey(key);
  static_cast<void>(standins::security::record_of((root_ / "ProgramData").string()));
  installer::updater_standin_process standin(root_.path());
  const std::vector<fs::path> files = database_files();
  ASSERT_TRUE(std::any_of(files.begin(), files.end(), [](const fs::path& file) {
    return file.filename() == "registry.sqlite-shm" && fs::exists(file);
  }));

  const testing_support::foreign_sqlite_reader other(files);
  for (const fs::path& file : other.opened()) ADD_FAILURE() << "the other account opened " << file;

  const program_run set = run_program(NORV_STANDIN_REG, kSetProbe, root_.path(), kRunLimit);
  EXPECT_EQ(set.exit_status, 0) << set.output;
  root_.run_as("SYSTEM");
  const program_run install = run_program(NORV_QUILLET2, "/ic 6318a727d31bc5d7", root_.path(), kRunLimit);
  EXPECT_EQ(install.exit_status, 0) << install.output;
  EXPECT_EQ(install.result, "8192");
  expect_private_databases();
}

TEST_F(ForeignDatabaseLockTest, ARegistryOfTheEarlierLayoutIsCarriedOutOfTheOtherAccountsReach) {
  const program_run kept = run_program(NORV_STANDIN_REG, "set HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept v sz kept",
                                       root_.path(), kRunLimit);
  ASSERT_EQ(kept.exit_status, 0) << kept.output;
  // The registry as an earlier build laid it out: in .system itself, open to every account.
  const fs::path earlier = system() / "registry.sqlite";
  const fs::path made = system() / "databases/registry.sqlite";
  if (fs::exists(made)) fs::rename(made, earlier);
  fs::remove_all(system() / "databases");
  fs::permissions(earlier, fs::perms(0644));
  // A change of an earlier program still in the write-ahead log (it ended without a checkpoint),
  // which SQLite makes 0644 as its database.
  add_key_to_the_log(earlier, "InTheLog");
  const std::vector<fs::path> old_files{earlier, system() / "registry.sqlite-wal",
                                        system() / "registry.sqlite-shm"};
  for (const fs::path& old : old_files) ASSERT_TRUE(fs::exists(old)) << old;

  {
    // What the other account opened while the earlier layout let it, it keeps open throughout.
    const testing_support::foreign_sqlite_reader other(old_files);
    ASSERT_EQ(other.locked(), old_files);
    const program_run set = run_program(NORV_STANDIN_REG, kSetProbe, root_.path(), kRunLimit);
    EXPECT_EQ(set.exit_status, 0) << set.output;
  }

  for (const fs::path& old : old_files) EXPECT_FALSE(fs::exists(fs::symlink_status(old))) << old;
  expect_private_databases();
  const program_run exported =
      run_program(NORV_STANDIN_REG, "export HKEY_LOCAL_MACHINE\\SOFTWARE", root_.path(), kRunLimit);
  ASSERT_EQ(exported.exit_status, 0) << exported.output;
  for (const char* key : {"SOFTWARE\\\\Kept", "SOFTWARE\\\\InTheLog", "SOFTWARE\\\\Probe"})
    EXPECT_NE(exported.output.find(key), std::string::npos) << key << " in " << exported.output;
}

// What a carry-over from the earlier layout leaves when it is killed, finished by the next program
// that opens the registry: killed before the copy was renamed into place (the old database is still
// the registry), or after it (the copy is, and the old files are only left over).
class DatabaseCarryOverTest : public testing_support::SystemRootTest {
 protected:
  program_run reg(const std::string& arguments) {
    return run_program(NORV_STANDIN_REG, arguments, root_.path(), kRunLimit);
  }
  void set_key(const char* name) {
    const program_run set = reg(std::string("set HKEY_LOCAL_MACHINE\\SOFTWARE\\") + name + " v sz y");
    ASSERT_EQ(set.exit_status, 0) << set.output;
  }
  // Whether the registry has HKLM\SOFTWARE\<name>.
  bool has_key(const char* name) {
    const program_run exported = reg(std::string("export HKEY_LOCAL_MACHINE\\SOFTWARE\\") + name);
    return exported.exit_status == 0 && exported.output.find("\"v\"") != std::string::npos;
  }

  const fs::path databases_ = root_ / ".system/databases";
  const fs::path database_ = databases_ / "registry.sqlite";
  const fs::path earlier_ = root_ / ".system/registry.sqlite";
};

TEST_F(DatabaseCarryOverTest, KilledBeforeTheCopyWasInPlaceTheOldDatabaseIsCarriedOverAgain) {
  set_key("Kept");
  fs::copy_file(database_, earlier_);
  fs::permissions(earlier_, fs::perms(0644));
  // A log copied from an old one that is gone since: a whole one, which SQLite would replay into
  // the database carried over beside it (a log is tied to its database by name alone).
  const fs::path other = root_ / "other.sqlite";
  fs::copy_file(database_, other);
  add_key_to_the_log(other, "Stale");
  fs::copy_file(root_ / "other.sqlite-wal", databases_ / "registry.sqlite-wal");
  // A copy cut short.
  fs::resize_file(database_, 512);
  fs::rename(database_, databases_ / "registry.sqlite.carrying");

  set_key("Probe");
  EXPECT_TRUE(has_key("Kept"));
  EXPECT_TRUE(has_key("Probe"));
  const program_run exported = reg("export HKEY_LOCAL_MACHINE\\SOFTWARE");
  ASSERT_EQ(exported.exit_status, 0) << exported.output;
  EXPECT_EQ(exported.output.find("SOFTWARE\\\\Stale"), std::string::npos) << exported.output;
  EXPECT_FALSE(fs::exists(earlier_));
  EXPECT_FALSE(fs::exists(databases_ / "registry.sqlite.carrying"));
}

// Killed after the copy was in place, while it removed the old files: with the old database still
// there, or once only its log and index were left.
TEST_F(DatabaseCarryOverTest, KilledAfterTheCopyWasInPlaceOnlyTheOldFilesGo) {
  for (const bool database_left : {true, false}) {
    SCOPED_TRACE(database_left ? "the old database left" : "only the old log and index left");
    set_key("Kept");
    fs::copy_file(database_, root_ / "earlier.sqlite", fs::copy_options::overwrite_existing);
    set_key("SinceTheCarryOver");
    // The fixture's own files, moved within the test's root; no kill is tested here, so no sync.
    if (database_left) fs::rename(root_ / "earlier.sqlite", earlier_);
    root_.write_file(".system/registry.sqlite-wal", "an old log");
    root_.write_file(".system/registry.sqlite-shm", "an old index");

    set_key("Probe");
    EXPECT_TRUE(has_key("SinceTheCarryOver"));
    EXPECT_TRUE(has_key("Probe"));
    for (const char* old : {"registry.sqlite", "registry.sqlite-wal", "registry.sqlite-shm"})
      EXPECT_FALSE(fs::exists(root_ / ".system" / old)) << old;
  }
}

// A program of an earlier build that still has the old registry open (this test, here) would go on
// writing into files the carry-over removes once it copied them: every change it made from then on
// would be lost. So the carry-over waits for it: the run that would do it fails, saying which
// process has the database open, and leaves the old registry as it was; once that program ended,
// the next run carries everything over, what that program wrote meanwhile included.
TEST_F(DatabaseCarryOverTest, AnEarlierProgramStillUsingTheOldRegistryHoldsTheCarryOverBack) {
  set_key("Kept");
  // Where the earlier layout kept it (a fixture's move, no kill tested here, so no sync), 0600 as
  // the registry made it, and held open by this process, which stands for an earlier program.
  fs::rename(database_, earlier_);
  sqlite3* earlier_program = nullptr;
  ASSERT_EQ(sqlite3_open(earlier_.c_str(), &earlier_program), SQLITE_OK);
  add_key_to_the_log(earlier_, "BeforeTheAttempt", earlier_program);

  const program_run refused = reg("set HKEY_LOCAL_MACHINE\\SOFTWARE\\Probe v sz y");
  EXPECT_NE(refused.exit_status, 0) << refused.output;
  EXPECT_NE(refused.output.find("still open in process " + std::to_string(::getpid())), std::string::npos)
      << refused.output;
  EXPECT_TRUE(fs::exists(earlier_));
  add_key_to_the_log(earlier_, "AfterTheAttempt", earlier_program);
  ASSERT_EQ(sqlite3_close(earlier_program), SQLITE_OK);

  set_key("Probe");
  const program_run exported = reg("export HKEY_LOCAL_MACHINE\\SOFTWARE");
  ASSERT_EQ(exported.exit_status, 0) << exported.output;
  for (const char* key : {"SOFTWARE\\\\Kept", "SOFTWARE\\\\BeforeTheAttempt", "SOFTWARE\\\\AfterTheAttempt",
                          "SOFTWARE\\\\Probe"})
    EXPECT_NE(exported.output.find(key), std::string::npos) << key << " in " << exported.output;
  EXPECT_FALSE(fs::exists(earlier_));
}

}  // namespace
}  // namespace plugin_installer_app_testing
