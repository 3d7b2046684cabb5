/*
 * Runs real installer objects over a small depot on disk and compares what they leave behind:
 * installed files, log lines and the record file. Each test starts from a freshly written "tools"
 * depot, and several replace its manifest before building an object. A call to install_depot loads
 * the record file, runs the steps and saves the record, so many checks read the file back with
 * saved_record, while a few reach the object's memory through installer_test_access. Failures come
 * from injected file faults or from awkward file system entries.
 */
#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "installer/depot_install_test_support.h"
#include "installer/installation_file.h"
#include "standins/faults.h"
#include "testing/log_capture.h"
#include "testing/threads.h"
#include "testing/waits.h"

namespace norv::installer::test {
namespace {

// A fixture depot "tools" with an uninstaller, an uninstall command, one file, process controls
// and a regional variant of its config file for the US.
constexpr const char* kToolsSection = R"({
  "uninstaller": {"executable": "{depot}\\uninstall.exe", "arguments": ["/S", "--log={depot}\\u.log"], "isSystem": true},
  "uninstallCommands": [{"command": {"executable": "{backend_root}\\tool.exe", "arguments": ["/remove"]},
                         "runDuringTheUpgrade": true}],
  "regionalFiles": [{"src": "config.json", "regionVariants": [
      {"src": "config.us.json", "region": {"codes": ["us"], "type": "ALLOW"}}]}],
  "files": [{"source": "tool.exe", "destination": "{backend_root}"},
            {"source": "config.json", "destination": "{backend_root}"}],
  "processControl": {"identifiers": ["tool.exe"]},
  "processControlEx": {"processIdentifiers": [{"processName": "tool.exe", "type": "DONT_KILL"}]}
})";

class InstallerObjectTest : public DepotInstallTest {
 protected:
  void SetUp() override {
    DepotInstallTest::SetUp();
    write_tools_depot();
  }

  // The three files hold different texts, so a test can tell from an installed config.json whether
  // the base file ("base") or the US variant ("us") was used. One test calls this again to put the
  // depot back between two installs.
  void write_tools_depot() {
    depot_file("tool.exe", "tool");
    depot_file("config.json", "base");
    depot_file("config.us.json", "us");
    write_manifest(kToolsSection);
  }

  schema::Installation saved_record() const { return load_installation(installation_file()); }
  std::string in_backend(const std::string& relative) const {
    return (fs::path(backend_) / relative).string();
  }
};

TEST_F(InstallerObjectTest, AFreshObjectNeedsNoReboot) { EXPECT_FALSE(make_installer()->is_reboot_needed()); }

TEST_F(InstallerObjectTest, AFixtureDepotIsInstalledAndRecorded) {
  // The region US matches the variant's ALLOW rule for the code "us", so config.json must arrive
  // with the text "us" in place of "base".
  auto object = make_installer(pipeline_in_region("US"));
  ASSERT_TRUE(object->install_depot(depot(), {}, {}, false, nullptr));

  EXPECT_EQ(root_.read_file(fs::relative(in_backend("tool.exe"), root_.path())), "tool");
  EXPECT_EQ(root_.read_file(fs::relative(in_backend("config.json"), root_.path())), "us");
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Installing depot: tools\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Saving uninstaller information...\n"));

  const schema::Installation record = saved_record();
  EXPECT_EQ(recorded_files(record),
            (std::vector<std::string>{in_backend("tool.exe"), in_backend("config.json")}));
  EXPECT_EQ(recorded_folders(record), std::vector<std::string>{backend_});
  const std::string depot_text = depot_folder_.string();
  EXPECT_EQ(record.uninstaller().executable(), depot_text + "/uninstall.exe");
  // A placeholder inside an argument is expanded too: the part of --log= that starts with {depot}
  // becomes the depot's path, while /S, which starts like a path, stays as it is.
  EXPECT_EQ(std::vector<std::string>(record.uninstaller().arguments().begin(),
                                     record.uninstaller().arguments().end()),
            (std::vector<std::string>{"/S", "--log=" + depot_text + "/u.log"}));
  // The manifest says isSystem true, but the saved uninstaller is not marked as a system one: the
  // flag is not taken over from the manifest.
  EXPECT_FALSE(record.uninstaller().is_system());
  ASSERT_EQ(record.uninstall_commands_size(), 1);
  EXPECT_EQ(record.uninstall_commands(0).command().executable(), in_backend("tool.exe"));
  EXPECT_EQ(record.uninstall_commands(0).command().arguments(0), "/remove");
  EXPECT_TRUE(record.uninstall_commands(0).run_during_the_upgrade());
  EXPECT_EQ(record.process_control().identifiers_size(), 1);
  EXPECT_EQ(record.process_control_ex().process_identifiers_size(), 1);

  // Again: files, folders and uninstall commands are not added twice, process controls are, and
  // the first uninstaller stays.
  write_tools_depot();
  // The regional step can delete files (the Germany case below depends on that), so the depot is
  // written again before this run.
  ASSERT_TRUE(object->install_depot(depot(), {}, {}, false, nullptr));
  const schema::Installation again = saved_record();
  EXPECT_EQ(recorded_files(again), recorded_files(record));
  EXPECT_EQ(recorded_folders(again), recorded_folders(record));
  EXPECT_EQ(again.uninstall_commands_size(), 1);
  // One identifier from each run gives 1 + 1 = 2, because process controls are appended without
  // looking for an equal entry.
  EXPECT_EQ(again.process_control().identifiers_size(), 2);
  EXPECT_EQ(again.process_control_ex().process_identifiers_size(), 2);
  EXPECT_EQ(again.uninstaller().executable(), depot_text + "/uninstall.exe");
  EXPECT_TRUE(log_.contains(spdlog::level::info, "-- adding uninstall command " +
                                                     again.uninstall_commands(0).ShortDebugString() + "\n"));
}

TEST_F(InstallerObjectTest, ADepotWithoutAnInstallerSectionGivesFalseAndTheRecordIsStillSaved) {
  struct Case {
    const char* what;
    std::string section;
    updates::Depot::State state;
  } cases[] = {
      {"a manifest without an installer section", "", updates::Depot::PRESENT},
      {"a depot that is not present", kToolsSection, updates::Depot::DOWNLOADED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A record file left by the previous case would replace the folder put into memory below, so
    // it is removed first.
    fs::remove(installation_file());
    write_manifest(c.section);
    auto object = make_installer();
    // This entry exists in memory alone; finding it in the file afterwards proves that the object
    // saved even though no depot was installed.
    installer_test_access::mutable_record(*object).record_folder("/kept/from/before");
    auto record = depot();
    record.set_state(c.state);
    EXPECT_FALSE(object->install_depot(record, {}, {}, false, nullptr));
    EXPECT_EQ(recorded_folders(saved_record()), std::vector<std::string>{"/kept/from/before"});
    EXPECT_FALSE(fs::exists(in_backend("tool.exe")));
    EXPECT_TRUE(log_.matching("Failed to install depot").empty());
  }
}

// The file group is passed in each case, so the {plugin_path} tag alone decides: present but empty
// stops the install, while an absent tag does not.
TEST_F(InstallerObjectTest, AnIntegrationWithoutAPlugInFolderGivesFalse) {
  write_manifest(
      R"({"files": [{"source": "tool.exe", "destination": "{plugin_path}", "fileGroup": "integration_install"}]})");
  struct Case {
    const char* what;
    tag_map custom;
    bool result;
  } cases[] = {
      {"an empty plug-in folder", {{"{plugin_path}", ""}}, false},
      {"no plug-in folder at all", {}, true},
      {"a plug-in folder", {{"{plugin_path}", in_backend("plug")}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(make_installer()->install_depot(depot(), c.custom, {"integration_install"}, false, nullptr),
              c.result);
  }
  EXPECT_TRUE(fs::exists(in_backend("plug/tool.exe")));
}

TEST_F(InstallerObjectTest, AThrowingStepGivesFalseLogsTheDepotAndFreesTheLock) {
  auto object = make_installer(pipeline_in_region("DE"));
  {
    // The US variant must be deleted in Germany, and cannot be.
    const auto armed = standins::faults::arm(standins::faults::file_delete, {.match = "*config.us.json"});
    // The fault lasts as long as `armed`, so the block ends before the second install, which has
    // to delete the same file.
    EXPECT_FALSE(object->install_depot(depot(), {}, {}, false, nullptr));
  }
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Failed to install depot tools: "));
  // What the install saved before the failure stays; the files step never ran.
  const schema::Installation saved = saved_record();
  // The uninstaller is recorded before the regional files are handled and the depot's files after
  // them, so the saved record has the first and none of the second.
  EXPECT_TRUE(saved.has_uninstaller());
  EXPECT_EQ(saved.files_size(), 0);
  EXPECT_FALSE(fs::exists(in_backend("tool.exe")));

  // The next call, on another thread, takes the lock and installs.
  std::promise<bool> result;
  auto answered = result.get_future();
  // A second thread is used so that a lock still held shows up as a wait that runs out, where a
  // blocked call on this thread would hang the test.
  std::thread next([&] { result.set_value(object->install_depot(depot(), {}, {}, false, nullptr)); });
  const bool in_time = answered.wait_for(testing_support::kGenerousWait) == std::future_status::ready;
  if (!in_time) {
    next.detach();
    static_cast<void>(object.release());  // still in use by the stuck thread
    FAIL() << "the lock was not released";
  }
  next.join();
  EXPECT_TRUE(answered.get());
  EXPECT_EQ(root_.read_file(fs::relative(in_backend("config.json"), root_.path())), "base");
}

// A step that throws half-way through the files still reports the failure, but the files it had
// already put in place are in the saved record, so an uninstall finds and removes them.
TEST_F(InstallerObjectTest, AStepThrowingHalfWayThroughTheFilesSavesWhatItInstalledBefore) {
  depot_file("sub/deeper/late.txt", "late");
  write_manifest(R"({"files": [{"source": "tool.exe", "destination": "{backend_root}"},
                               {"source": "sub", "destination": "{backend_root}"}]})");
  // A file where the second entry needs a folder: the folder below it cannot be made.
  root_.write_file(fs::relative(in_backend("sub"), root_.path()), "in the way");

  // The entries are handled in manifest order: tool.exe is copied and recorded, then making
  // sub/deeper fails because sub is a plain file.
  EXPECT_FALSE(make_installer()->install_depot(depot(), {}, {}, false, nullptr));
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Failed to install depot tools: "));
  EXPECT_EQ(root_.read_file(fs::relative(in_backend("tool.exe"), root_.path())), "tool");
  EXPECT_FALSE(fs::exists(in_backend("sub/deeper")));
  const schema::Installation saved = saved_record();
  EXPECT_EQ(recorded_files(saved), std::vector<std::string>{in_backend("tool.exe")});
  EXPECT_EQ(recorded_folders(saved), std::vector<std::string>{backend_});
}

// When the record itself cannot be loaded, nothing is saved over the file.
TEST_F(InstallerObjectTest, ARecordThatCannotBeLoadedIsNotSavedOver) {
  // A link to itself cannot be examined (ELOOP).
  fs::create_directories(fs::path(installation_file()).parent_path());
  // The link's target is its own bare file name, which resolves in the same folder and so leads
  // back to the link.
  fs::create_symlink(fs::path(installation_file()).filename(), installation_file());

  EXPECT_FALSE(make_installer()->install_depot(depot(), {}, {}, false, nullptr));
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Failed to install depot tools: "));
  // fs::is_symlink examines the link without following it, so it works on a loop; a regular file
  // put in its place would make it false.
  EXPECT_TRUE(fs::is_symlink(installation_file()));
  EXPECT_FALSE(fs::exists(in_backend("tool.exe")));
}

TEST_F(InstallerObjectTest, SkippedLaunchablesAreNeitherRunNorDeferred) {
  root_.install_tool(fs::relative(depot_folder_ / "setup.exe", root_.path()));
  write_manifest(R"({"launchables": [
      {"command": {"executable": "{depot}\\setup.exe"}, "conditionalMask": "UNCONDITIONAL"},
      {"command": {"executable": "{depot}\\setup.exe", "arguments": ["later"]}, "conditionalMask": "UNCONDITIONAL",
       "deferred": true}]})");
  // A list is handed over so that the deferred entry would have somewhere to go; it must stay
  // empty all the same.
  auto deferred = std::make_shared<std::vector<std::function<void(bool)>>>();
  EXPECT_TRUE(make_installer()->install_depot(depot(), {}, {}, true, deferred));
  EXPECT_TRUE(deferred->empty());
  EXPECT_TRUE(root_.journal("setup.exe").empty());
  EXPECT_TRUE(log_.matching("Deferred launchables").empty());
}

TEST_F(InstallerObjectTest, ARecordFileMissingBetweenTwoCallsKeepsTheRecordInMemory) {
  auto object = make_installer(pipeline_in_region("US"));
  ASSERT_TRUE(object->install_depot(depot(), {}, {}, false, nullptr));
  // With the file gone, the next load finds nothing to read and leaves the object's record as it
  // is, so the second install adds to the first one's entries.
  fs::remove(installation_file());

  // A second depot "extras" with one file of its own.
  depot_folder_ = root_ / "ProgramData/NorvCorvidaPlus/depots/extras";
  depot_file("extra.txt", "extra");
  write_manifest(R"({"files": [{"source": "extra.txt", "destination": "{backend_root}"}]})");
  ASSERT_TRUE(object->install_depot(depot("extras"), {}, {}, false, nullptr));

  const schema::Installation record = saved_record();
  EXPECT_EQ(
      recorded_files(record),
      (std::vector<std::string>{in_backend("tool.exe"), in_backend("config.json"), in_backend("extra.txt")}));
  EXPECT_TRUE(record.has_uninstaller());
}

TEST_F(InstallerObjectTest, ARecordFileThatExistsReplacesTheRecordInMemory) {
  auto object = make_installer(pipeline_in_region("US"));
  installer_test_access::mutable_record(*object).record_folder("/only/in/memory");
  schema::Installation on_disk;
  on_disk.add_folders()->set_path("/from/the/file");
  save_installation(on_disk, installation_file());
  // Loading replaces the record as a whole and does not merge: /only/in/memory is gone and just
  // the folder from the file remains.
  installer_test_access::load_installation(*object);
  EXPECT_EQ(recorded_folders(installer_test_access::record(*object)),
            std::vector<std::string>{"/from/the/file"});
}

TEST_F(InstallerObjectTest, ARecordFileThatCannotBeReadFailsTheInstallAndIsLeftAsItIs) {
  schema::Installation on_disk;
  on_disk.add_folders()->set_path("/from/the/file");
  save_installation(on_disk, installation_file());
  const std::string bytes = root_.read_file(fs::relative(installation_file(), root_.path()));
  // An empty value leaves the fault's own default error in force, while 24 overrides it. Both
  // kinds of read failure must end the same way.
  const std::optional<std::uint32_t> errors[] = {std::nullopt /* EIO */, 24u /* EMFILE */};
  for (const auto error : errors) {
    SCOPED_TRACE(error.value_or(5));
    // A capture for this round alone keeps the second round from passing on lines logged by the
    // first.
    testing_support::LogCapture log;
    auto object = make_installer(pipeline_in_region("US"));
    {
      const auto unreadable =
          standins::faults::arm(standins::faults::fs_read, {.match = "*/installation.json", .error = error});
      EXPECT_FALSE(object->install_depot(depot(), {}, {}, false, nullptr));
    }
    EXPECT_TRUE(log.contains_prefix(spdlog::level::err,
                                    "Failed to read the installation file '" + installation_file()));
    EXPECT_TRUE(log.contains_prefix(spdlog::level::err, "Failed to install depot tools: "));
    EXPECT_EQ(root_.read_file(fs::relative(installation_file(), root_.path())), bytes);
    EXPECT_FALSE(fs::exists(in_backend("tool.exe"))) << "no step ran";
  }
  EXPECT_EQ(recorded_folders(saved_record()), std::vector<std::string>{"/from/the/file"});
}

// Holds the object's lock on one thread while two others ask for launchables: the call for the
// absent depot must return meanwhile, the call for the present one must wait.
TEST_F(InstallerObjectTest, LaunchablesOfADepotNotPresentAreAnsweredWithoutTheLock) {
  auto object = make_installer();
  std::promise<void> release;
  std::future<void> released = release.get_future();
  std::latch held(1);
  std::thread holder([&] {
    const norv::util::writer_lock_guard guard(installer_test_access::lock(*object));
    held.count_down();
    released.wait();
  });
  // No caller may start before the lock is truly held, else an early return would prove nothing.
  held.wait();

  auto downloaded = depot();
  downloaded.set_state(updates::Depot::DOWNLOADED);
  // Counts the callers that have come back: 1 while the lock is held, 2 after it is released.
  testing_support::EventCount returned;
  std::thread caller([&] {
    object->run_depot_launchables(downloaded, 0);
    returned.Add();
  });
  const bool answered_while_held = returned.WaitFor(1);

  // A present depot waits for the lock: its caller goes to sleep until the holder lets go.
  std::atomic<pid_t> waiter_id{0};
  std::thread waiter([&] {
    waiter_id = testing_support::CurrentThreadId();
    object->run_depot_launchables(depot(), 0);
    returned.Add();
  });
  // Sleeping alone is not enough, so the condition also requires that just the first caller has
  // returned; together they show the waiter stopped inside its call.
  const bool waiter_blocked = testing_support::WaitUntil([&] {
    return waiter_id != 0 && testing_support::IsThreadSleeping(waiter_id) && returned.Count() == 1;
  });
  const bool waiter_still_out = returned.Count() == 1;

  // The observations are kept in variables and checked after the joins: an assertion that left the
  // test earlier would leave the holder waiting and destroy threads not yet joined.
  release.set_value();
  caller.join();
  holder.join();
  waiter.join();
  EXPECT_TRUE(answered_while_held);
  EXPECT_TRUE(waiter_blocked);
  EXPECT_TRUE(waiter_still_out);
  EXPECT_EQ(returned.Count(), 2);
}

}  // namespace
}  // namespace norv::installer::test
