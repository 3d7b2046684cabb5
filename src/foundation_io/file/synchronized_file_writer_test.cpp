/*
 * Runs the synchronized writer on real files in a temporary root and judges a write by its result,
 * the content left under the owned name, the ".temp" and ".backup" siblings and the captured log.
 * Failures come from folders placed where a sibling file belongs, from a held lock or a tiny
 * volume, and from armed fault points. What a failure leaves behind follows the order of a write:
 * validation, folder lock, temporary file, backup, rename.
 */
#include "foundation_io/file/synchronized_file_writer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/filesystem/filesystem_error.h"
#include "standins/clock.h"
#include "standins/coordination_lock.h"
#include "standins/faults.h"
#include "standins/unique_fd.h"
#include "testing/folder_modes.h"
#include "testing/foreign_flocks.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace norv::util::file {
namespace {

namespace stdfs = std::filesystem;

class SynchronizedFileWriterTest : public testing_support::SystemRootTest {
 protected:
  std::string at(const std::string& relative) const { return (root_.path() / relative).string(); }
  // Looks at the name itself and not at what it points to, so a dangling link counts as present
  // too.
  bool present(const std::string& relative) const {
    return stdfs::exists(stdfs::symlink_status(root_ / relative));
  }

  testing_support::LogCapture log_;
};

// Checks the first character only, so "{1}" passes although it is not JSON. The empty() test must
// come first, since front() on an empty string is undefined.
const auto kAcceptsJsonObjects = [](std::string text) { return !text.empty() && text.front() == '{'; };

TEST_F(SynchronizedFileWriterTest, RefusedContentLeavesTheFileUntouched) {
  root_.write_file("store/x.json", "{\"old\":1}");
  synchronized_file_writer writer(at("store/x.json"));
  // A backup is asked for on purpose: validation comes before the lock and the folder work, so
  // refused text must leave neither sibling behind.
  EXPECT_EQ(writer.write("not json", true, kAcceptsJsonObjects), write_result::failed);
  EXPECT_EQ(root_.read_file("store/x.json"), "{\"old\":1}");
  EXPECT_FALSE(present("store/x.temp"));
  EXPECT_FALSE(present("store/x.backup"));
  EXPECT_TRUE(log_.contains(
      spdlog::level::err,
      "Failed to util::file::write, content validation failed for file: '" + at("store/x.json") + "'.\n"));
}

TEST_F(SynchronizedFileWriterTest, WritesIntoANewFolderAndLeavesOnlyTheOwnedFile) {
  synchronized_file_writer writer(at("new/folder/x.json"));
  EXPECT_FALSE(writer.running_as_service());
  EXPECT_EQ(writer.write("{\"a\":1}", false, kAcceptsJsonObjects), write_result::written);
  EXPECT_EQ(writer.write("{\"a\":2}", false, {}), write_result::written);
  EXPECT_EQ(root_.read_file("new/folder/x.json"), "{\"a\":2}");
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(root_ / "new/folder"))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"x.json"});
}

TEST_F(SynchronizedFileWriterTest, BackupKeepsThePreviousContent) {
  synchronized_file_writer writer(at("x.json"));
  EXPECT_EQ(writer.write("{1}", true, {}), write_result::written);
  EXPECT_FALSE(present("x.backup"));  // nothing to back up yet
  EXPECT_EQ(writer.write("{2}", true, {}), write_result::written);
  EXPECT_EQ(root_.read_file("x.backup"), "{1}");
  // The backup stays one step behind the owned file: the old "{1}" is removed, "{2}" is linked or
  // copied there, and only then does the rename put "{3}" in place.
  EXPECT_EQ(writer.write("{3}", true, {}), write_result::written);
  EXPECT_EQ(root_.read_file("x.backup"), "{2}");
  EXPECT_EQ(root_.read_file("x.json"), "{3}");
  EXPECT_FALSE(present("x.temp"));
}

TEST_F(SynchronizedFileWriterTest, KeepsThePermissionsOfTheOwnedFile) {
  root_.write_file("secret.json", "{}");
  stdfs::permissions(root_ / "secret.json", stdfs::perms::owner_read | stdfs::perms::owner_write);
  synchronized_file_writer writer(at("secret.json"));
  ASSERT_EQ(writer.write("{\"k\":1}", false, {}), write_result::written);
  EXPECT_EQ(stdfs::status(root_ / "secret.json").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST_F(SynchronizedFileWriterTest, OwnerOnlyFilesAre0600WhateverTheOldFileOrTheUmask) {
  const stdfs::perms owner = stdfs::perms::owner_read | stdfs::perms::owner_write;
  const mode_t previous_umask = ::umask(0);  // a lax umask must not widen the file
  root_.write_file("store/secret.json", "{}");
  // With 0777 on the old file, keep_existing would carry the wide bits over to the new one.
  stdfs::permissions(root_ / "store/secret.json", stdfs::perms::all);
  synchronized_file_writer writer(at("store/secret.json"), true, file_mode::owner_only);
  EXPECT_EQ(writer.write("{\"k\":1}", false, {}), write_result::written);
  EXPECT_EQ(stdfs::status(root_ / "store/secret.json").permissions(), owner);

  // The temporary file is already private while it is written: one left behind by a failed
  // backup step shows the mode it was created with.
  root_.write_file("store/secret.backup/blocker", "");
  // The non-empty folder at the backup's name makes the backup step throw. That step runs after
  // the temporary file is complete and before the rename, so secret.temp stays for inspection.
  EXPECT_EQ(writer.write("{\"k\":2}", true, {}), write_result::failed);
  ::umask(previous_umask);
  // The umask is put back before this line because a failing ASSERT leaves the test at once and
  // would pass umask 0 on to later tests.
  ASSERT_TRUE(present("store/secret.temp"));
  EXPECT_EQ(stdfs::status(root_ / "store/secret.temp").permissions(), owner);
  EXPECT_EQ(root_.read_file("store/secret.json"), "{\"k\":1}");
}

// Folders made for the owned file get an exact mode, never the umask's: no other account may
// write beside it, and the folders of a file that others may read stay reachable to them.
TEST_F(SynchronizedFileWriterTest, FoldersMadeForTheFileHaveTheirModeWhateverTheUmask) {
  struct Case {
    file_mode mode;
    mode_t umask;
    int folder_mode;
  };
  // Umask 0077 would cut a requested 0755 down to 0700, while umask 0000 would leave a default
  // 0777 open to everyone and 0022 would turn it into 0755.
  const Case cases[] = {{file_mode::keep_existing, 0000, 0755},
                        {file_mode::keep_existing, 0077, 0755},
                        {file_mode::owner_only, 0000, 0700},
                        {file_mode::owner_only, 0022, 0700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "owner_only " << (c.mode == file_mode::owner_only) << ", umask " << std::oct << c.umask);
    // Both folders must be missing when a round starts, or the check would see the previous case's
    // modes.
    stdfs::remove_all(root_ / "made");
    synchronized_file_writer writer(at("made/inner/state.json"), true, c.mode);
    {
      const testing_support::ScopedUmask umask(c.umask);
      EXPECT_EQ(writer.write("{}", false, {}), write_result::written);
    }
    for (const char* folder : {"made", "made/inner"})
      EXPECT_EQ(testing_support::mode_bits(root_ / folder), c.folder_mode) << std::oct << folder;
  }
}

TEST_F(SynchronizedFileWriterTest, StaleTemporaryFilesAndLinksAreReplacedNotFollowed) {
  root_.write_file("outside/target", "keep");
  root_.write_file("store/x.temp", "stale");
  synchronized_file_writer writer(at("store/x.json"));
  EXPECT_EQ(writer.write("{1}", false, {}), write_result::written);
  stdfs::create_symlink(root_ / "outside/target", root_ / "store/x.temp");
  // Following the link would put "{2}" into outside/target. Instead unlinkat removes the link
  // itself, and the exclusive open creates a regular file, which the rename then moves to x.json.
  EXPECT_EQ(writer.write("{2}", false, {}), write_result::written);
  EXPECT_EQ(root_.read_file("store/x.json"), "{2}");
  EXPECT_EQ(root_.read_file("outside/target"), "keep");
  EXPECT_FALSE(stdfs::is_symlink(root_ / "store/x.json"));
}

TEST_F(SynchronizedFileWriterTest, TemporaryFileThatCannotBeWrittenFailsWithSpaceLeft) {
  root_.write_file("store/x.json", "{old}");
  root_.write_file("store/x.temp/blocker", "");  // a folder where the temporary file belongs
  synchronized_file_writer writer(at("store/x.json"));
  // unlinkat without AT_REMOVEDIR cannot remove a folder, so the write stops before the backup
  // step. The result is failed as long as the test volume has at least 1 MiB free.
  EXPECT_EQ(writer.write("{new}", true, {}), write_result::failed);
  EXPECT_EQ(root_.read_file("store/x.json"), "{old}");
  EXPECT_FALSE(present("store/x.backup"));
}

// A volume that fills up: the folder is a 256 KiB tmpfs in a private mount namespace of a child
// process (skipped where mounting is not allowed).
TEST_F(SynchronizedFileWriterTest, FullVolumeGivesLowDiskSpace) {
  // Lies outside the write_result values 0 to 2 and differs from 100, so the parent can tell a
  // skipped run from an outcome.
  constexpr int kCannotMount = 77;
  stdfs::create_directories(root_ / "small");
  const pid_t child = ::fork();
  if (child == 0) {
    // The mounts are made private first so that the tmpfs does not propagate back to the parent's
    // namespace. _exit leaves without running the exit handlers and static destructors inherited
    // from the test process.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at("small").c_str(), "tmpfs", 0, "size=256k") != 0)
      ::_exit(kCannotMount);
    synchronized_file_writer writer(at("small/x.json"));
    // 64 KiB fits the 256 KiB volume, while 512 KiB cannot. Free space there is below the 1 MiB
    // limit in either case, so the failed second write counts as low_disk_space.
    const auto fits = writer.write(std::string(64 * 1024, 'a'), false, {});
    const auto too_big = writer.write(std::string(512 * 1024, 'b'), false, {});
    // The exit code carries the second write's result, so 1 means low_disk_space; 100 means that
    // the first write failed or its content was lost.
    const bool old_kept =
        synchronized_file_writer::read(at("small/x.json"), false, {}, {}) == std::string(64 * 1024, 'a');
    ::_exit(fits == write_result::written && old_kept ? static_cast<int>(too_big) : 100);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(write_result::low_disk_space));
}

TEST_F(SynchronizedFileWriterTest, AFailedStepLogsAndReturnsFailed) {
  root_.write_file("store/x.json", "{old}");
  root_.write_file("store/x.backup/blocker", "");  // the old backup cannot be removed
  synchronized_file_writer writer(at("store/x.json"));
  // The backup step throws inside write_locked; write catches that, logs it and turns it into a
  // result, so the caller sees no exception.
  EXPECT_EQ(writer.write("{new}", true, {}), write_result::failed);
  EXPECT_EQ(root_.read_file("store/x.json"), "{old}");
  // rfind with position 0 is a prefix test, which leaves the error text after "Error: " open. The
  // function is write and not write_locked, because the catch block that logs is there.
  bool logged = false;
  for (const auto& record : log_.records())
    logged |=
        record.level == spdlog::level::err &&
        record.text.rfind("Failed to util::file::write '" + at("store/x.json") + "'. Error: ", 0) == 0 &&
        record.function == "norv::util::file::synchronized_file_writer::write";
  EXPECT_TRUE(logged);
}

// Writers of one folder coordinate on a lock no other account can take: another account's flock
// on the folder (any account that can open it can take one) does not keep a write waiting.
TEST_F(SynchronizedFileWriterTest, AnotherAccountsFlockOnTheFolderDoesNotHoldAWriteUp) {
  root_.write_file("store/x.json", "{}");
  synchronized_file_writer writer(at("store/x.json"));
  for (const int operation : {LOCK_SH, LOCK_EX}) {
    auto foreign = std::make_unique<testing_support::foreign_flocks>(std::vector{root_ / "store"}, operation);
    ASSERT_TRUE(foreign->held());
    const std::string content = "{\"operation\":" + std::to_string(operation) + "}";
    // The write runs on its own thread so that the test can put a time limit on it. The foreign
    // lock has to go before get(), which would otherwise wait for a blocked write.
    auto write = std::async(std::launch::async, [&] { return writer.write(content, false, {}); });
    const bool finished = write.wait_for(testing_support::kGenerousWait) == std::future_status::ready;
    foreign.reset();  // lets a write that waits for it go on, so that the test ends
    EXPECT_TRUE(finished) << "the write waited for the other account's flock";
    EXPECT_EQ(write.get(), write_result::written);
    EXPECT_EQ(root_.read_file("store/x.json"), content);
  }
}

// A write waits for another writer of the folder for a bounded time, then fails and says so.
TEST_F(SynchronizedFileWriterTest, AWriteThatCannotHaveTheFolderLockFails) {
  root_.write_file("store/x.json", "{old}");
  const auto virtual_clock = standins::clock::use_virtual();
  const standins::unique_fd folder(::open((root_ / "store").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Plays the other writer by locking the same folder through a descriptor of its own. With a wait
  // of zero, the lock is held at once or the next check ends the test.
  const standins::coordination::lock other_writer = standins::coordination::lock_object(
      folder.get(), standins::coordination::mode::exclusive, std::chrono::milliseconds(0));
  ASSERT_TRUE(other_writer.held());
  synchronized_file_writer writer(at("store/x.json"));
  EXPECT_EQ(writer.write("{new}", false, {}), write_result::failed);
  EXPECT_EQ(root_.read_file("store/x.json"), "{old}");
  EXPECT_FALSE(present("store/x.temp"));
  // "lock folder" is the text thrown by lock_folder, which shows that the write failed at the lock
  // and not at a later step.
  bool logged = false;
  for (const auto& record : log_.records())
    logged |= record.level == spdlog::level::err &&
              record.text.rfind(
                  "Failed to util::file::write '" + at("store/x.json") + "'. Error: lock folder", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(SynchronizedFileWriterTest, ReadFallsBackToAValidBackup) {
  root_.write_file("x.json", "broken");
  root_.write_file("x.backup", "{backup}");
  int used = 0;
  const auto count_use = [&] { ++used; };
  // Content that the validator refuses is treated like a missing file, so the backup is tried and
  // the callback runs once.
  EXPECT_EQ(synchronized_file_writer::read(at("x.json"), true, kAcceptsJsonObjects, count_use), "{backup}");
  EXPECT_EQ(used, 1);
  EXPECT_EQ(synchronized_file_writer::read(at("x.json"), false, kAcceptsJsonObjects, count_use), "");
  EXPECT_EQ(synchronized_file_writer::read(at("x.json"), true, {}, count_use), "broken");
  // The backup has to pass the same validator. The callback comes after that check, so a refused
  // backup gives empty text and leaves the count at 1.
  root_.write_file("x.backup", "also broken");
  EXPECT_EQ(synchronized_file_writer::read(at("x.json"), true, kAcceptsJsonObjects, count_use), "");
  EXPECT_EQ(synchronized_file_writer::read(at("missing.json"), true, {}, count_use), "");
  EXPECT_EQ(used, 1);
  // A link to a regular file is read through its canonical path.
  stdfs::create_symlink(root_ / "x.json", root_ / "link.json");
  EXPECT_EQ(synchronized_file_writer::read(at("link.json"), false, {}, {}), "broken");
}

TEST_F(SynchronizedFileWriterTest, AServiceProcessReplacesWithinTheFolder) {
  ::setenv("NORV_IDENTITY", "SYSTEM", 1);
  // The constructor stores the service state in a constant member, so the identity variable is
  // needed only around this line and the later writes still take the service path.
  synchronized_file_writer writer(at("store/x.json"));
  ::unsetenv("NORV_IDENTITY");
  ASSERT_TRUE(writer.running_as_service());
  EXPECT_EQ(writer.write("{1}", true, {}), write_result::written);
  EXPECT_EQ(writer.write("{2}", true, {}), write_result::written);
  EXPECT_EQ(root_.read_file("store/x.json"), "{2}");
  EXPECT_EQ(root_.read_file("store/x.backup"), "{1}");

  // A link as the source is refused, logged with both paths, and thrown on.
  root_.write_file("outside/file", "o");
  stdfs::create_symlink(root_ / "outside/file", root_ / "store/link");
  const norv::filesystem::path link(at("store/link"));
  const norv::filesystem::path target(at("store/moved"));
  EXPECT_THROW(writer.rename(link, target), norv::filesystem::filesystem_error);
  // The two spaces after "to" enclose an empty path: rename logs the exception's path2(), which is
  // empty here, and not its target argument.
  bool logged = false;
  for (const auto& record : log_.records())
    logged |= record.level == spdlog::level::err &&
              record.text.rfind("Failed to rename file " + at("store/link") +
                                    " to  with error Rejected: symlink/junction: 1 (",
                                0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(present("store/moved"));
}

// Failures from the stand-in fault points, through the whole write: the owned file keeps its
// previous content byte for byte in every failing case, and the result tells a full volume from
// other failures.
TEST_F(SynchronizedFileWriterTest, FaultsLeaveThePreviousContentWhole) {
  namespace faults = standins::faults;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, faults::spec>> armed;
    write_result result;
  };
  // Free space is asked for only after the temporary file failed, so 1024 bytes left do not matter
  // in the last case. In a failing write, 1024 is below 1048576 and gives low_disk_space, while an
  // unknown figure gives failed.
  const Case cases[] = {
      {"rename refused (file in use)", {{faults::file_rename, {}}}, write_result::failed},
      {"full volume",
       {{faults::fs_write, {}}, {faults::fs_free_space, {.value = 1024}}},
       write_result::low_disk_space},
      {"write failed with space left", {{faults::fs_write, {.match = "*/x.temp"}}}, write_result::failed},
      {"write failed, free space unknown",
       {{faults::fs_write, {}}, {faults::fs_free_space, {}}},
       write_result::failed},
      {"little space left but the write works",
       {{faults::fs_free_space, {.value = 1024}}},
       write_result::written},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_.write_file("store/x.json", "{old}");
    synchronized_file_writer writer(at("store/x.json"));
    // The handles are kept in a vector so that the faults armed for a case last through its write.
    std::vector<faults::armed> armed;
    for (const auto& [point, how] : c.armed) armed.push_back(faults::arm(point, how));
    EXPECT_EQ(writer.write("{new}", true, {}), c.result);
    EXPECT_EQ(root_.read_file("store/x.json"), c.result == write_result::written ? "{new}" : "{old}");
    // A refused rename leaves x.temp and x.backup behind, so the folder is cleared to keep the
    // cases independent.
    stdfs::remove_all(root_ / "store");
  }
}

TEST_F(SynchronizedFileWriterTest, ARefusedRenameIsLoggedWithItsWindowsError) {
  root_.write_file("x.json", "{old}");
  synchronized_file_writer writer(at("x.json"));
  const auto in_use = standins::faults::arm(standins::faults::file_rename, {.match = "*/x.json"});
  EXPECT_EQ(writer.write("{new}", true, {}), write_result::failed);
  EXPECT_EQ(root_.read_file("x.json"), "{old}");
  // The backup is made before the rename and not taken back when that fails, so both names hold
  // the old content.
  EXPECT_EQ(root_.read_file("x.backup"), "{old}");
  EXPECT_FALSE(log_.matching("being used by another process").empty());
}

// A process whose token cannot be opened counts as a service: its writer then replaces the file
// by handle within the folder, and a file held open there makes that fail with 32, logged.
TEST_F(SynchronizedFileWriterTest, ATokenThatCannotBeOpenedMakesAServiceWriter) {
  std::optional<synchronized_file_writer> writer;
  {
    const auto refused = standins::faults::arm(standins::faults::token_open, {});
    writer.emplace(at("store/x.json"));
  }
  EXPECT_TRUE(writer->running_as_service());
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to open the process handle. GLE: 5\n"));
  // The fault ended with the block, but the writer stays in service mode because it asked only
  // once.
  EXPECT_EQ(writer->write("{1}", true, {}), write_result::written);
  EXPECT_EQ(root_.read_file("store/x.json"), "{1}");

  // x.temp is the rename's source. The fault is armed after the first write, so that there is an
  // owned file whose content must survive.
  const auto held = standins::faults::arm(standins::faults::file_share, {.match = "*/x.temp"});
  EXPECT_EQ(writer->write("{2}", true, {}), write_result::failed);
  EXPECT_EQ(root_.read_file("store/x.json"), "{1}");
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Failed to rename file " + at("store/x.temp") +
                                                           " to  with error Cannot open source: 32 ("));
}

}  // namespace
}  // namespace norv::util::file
