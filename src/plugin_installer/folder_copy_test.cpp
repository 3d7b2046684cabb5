#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_installer/adobe_plugin.h"
#include "plugin_installer/copy_into_place.h"
#include "plugin_installer/host_folder.h"
#include "standins/faults.h"
#include "testing/folder_modes.h"
#include "testing/log_capture.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::SystemRootTest;
namespace payload = testing_support::plugin_payload;

class FolderCopyTest : public SystemRootTest {
 protected:
  void SetUp() override { payload::write_payload(root_.path()); }
  std::wstring cep_payload() const {
    return (payload::data_folder(root_.path()) / "Plugins/CEP/*").wstring();
  }
  std::wstring extension() const { return payload::cep_extension_folder(root_.path()).wstring(); }

  // The folders of a CEP install whose payload also holds a "Shared" folder with new notes.
  struct CepFolders {
    fs::path adobe;    // removed between cases: the host folders are made again
    fs::path host;     // the extensions folder
    fs::path payload;  // the payload's CEP folder
  };
  CepFolders CepWithSharedNotes() {
    CepFolders folders{root_ / "Program Files/Common Files/Adobe",
                       payload::cep_extension_folder(root_.path()).parent_path(),
                       payload::data_folder(root_.path()) / "Plugins/CEP"};
    root_.write_file(fs::relative(folders.payload / "Shared/notes.txt", root_.path()), "new notes");
    return folders;
  }

  CAdobePlugIn plugin_;  // any plug-in object: the copy is the base class's
};

using testing_support::ScopedUmask;

// The permission bits in octal ("0755"); "none" when nothing stands at `path`.
std::string ModeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "none";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return text;
}

bool IsStagingName(const std::string& name) {
  return name.rfind(".plugin-copy-", 0) == 0 && name.size() == std::string(".plugin-copy-").size() + 16;
}

// The names in `folder` that look like staging folders.
std::vector<fs::path> StagingFoldersIn(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
    if (IsStagingName(entry->path().filename().string())) found.push_back(entry->path());
  return found;
}

// A snapshot of the host folder `folder` without its staging folders.
std::map<std::string, std::string> WithoutStaging(const fs::path& folder) {
  std::map<std::string, std::string> entries = payload::snapshot(folder);
  std::erase_if(entries, [](const auto& entry) { return entry.first.rfind(".plugin-copy-", 0) == 0; });
  return entries;
}

// The contents of the files named `name` anywhere below `folder`.
std::vector<std::string> FilesNamed(const fs::path& folder, const std::string& name) {
  std::vector<std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() != name) continue;
    std::ifstream in(entry.path());
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return contents;
}

// Runs `copy` in a child process in which the fault point `point` kills the process at the first
// hit on a name that fits `match`; success when the child was killed there.
::testing::AssertionResult KilledAt(std::string_view point, const char* match,
                                    const std::function<void()>& copy) {
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    const auto armed = standins::faults::arm(point, {.match = match, .kill = true});
    copy();
    ::_exit(0);  // the fault point was never hit
  }
  int status = 0;
  if (!testing_support::WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                  std::chrono::seconds(60))) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return ::testing::AssertionFailure() << "the copy did not end";
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the copy ended with status " << status << " without reaching " << point << " on " << match;
}

TEST_F(FolderCopyTest, AnInvalidSelectorTouchesNothing) {
  LogCapture log;
  EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 3), CPlugInBase::INVALID_COMMANDS);
  EXPECT_FALSE(fs::exists(root_ / "Program Files/Common Files/Adobe"));
  EXPECT_TRUE(log.contains(spdlog::level::err, "AdobePlugIn::CopyDirectory: ERROR case INVALID_COMMANDS\n"));
  EXPECT_TRUE(log.matching("returning").empty());
}

TEST_F(FolderCopyTest, AMissingDestinationIsCreatedAndTheCopyVerified) {
  LogCapture log;
  EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 0), 0);
  EXPECT_EQ(root_.read_file(
                "Program Files/Common Files/Adobe/CEP/extensions/NorvCorvidaPlusAdobe/CSXS/manifest.xml"),
            payload::cep_manifest("1.70.4.0"));
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "AdobePlugIn::CopyDirectory: verified that the plug-in directory is present\n"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "AdobePlugIn::CopyDirectory: returning 0\n"));
}

TEST_F(FolderCopyTest, APresentPlugInFolderIsNotRefreshed) {
  root_.write_file("Program Files/Common Files/Adobe/CEP/extensions/NorvCorvidaPlusAdobe/CSXS/manifest.xml",
                   "old");
  EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 0), 0);
  EXPECT_EQ(root_.read_file(
                "Program Files/Common Files/Adobe/CEP/extensions/NorvCorvidaPlusAdobe/CSXS/manifest.xml"),
            "old");
  EXPECT_FALSE(fs::exists(payload::cep_extension_folder(root_.path()) / "index.html"));
}

// A copy that fails at any step leaves the host folder exactly as it was (no part of the plug-in
// folder, no staging folder, whatever stood at the plug-in's name put back), so the next call finds
// no plug-in folder and copies it; a copy that succeeds leaves exactly the payload, having
// replaced whatever stood at its names without following a link.
TEST_F(FolderCopyTest, APlugInFolderIsPutInPlaceWholeOrNotAtAll) {
  enum class Standing { kNothing, kFileAtPlugInName, kDanglingLinkAtPlugInName, kOlderSharedFolder };
  struct Case {
    const char* why;
    int selector;  // 0 the CEP extension, 1 the Lightroom plug-in (variant 1)
    Standing standing;
    std::string_view fault_point;  // empty: none
    const char* fault_match;
    int result;
  };
  const Case cases[] = {
      {"the second file in use", 0, Standing::kNothing, standins::faults::file_share, "*/index.html",
       CPlugInBase::COPY_FAILED},
      {"the first file in use", 0, Standing::kNothing, standins::faults::file_share, "*/CSXS/manifest.xml",
       CPlugInBase::COPY_FAILED},
      {"a Lightroom file in use", 1, Standing::kNothing, standins::faults::file_share, "*/PluginInit.lua",
       CPlugInBase::COPY_FAILED},
      {"the rename into place refused", 0, Standing::kNothing, standins::faults::file_rename,
       "*/extensions/NorvCorvidaPlusAdobe", CPlugInBase::COPY_FAILED},
      {"the copy cannot be written to the disk", 0, Standing::kNothing, standins::faults::fs_sync, "*/copy",
       CPlugInBase::COPY_FAILED},
      {"the host folder cannot be written to the disk after the renames", 1, Standing::kNothing,
       standins::faults::fs_sync, "*/Modules", CPlugInBase::COPY_FAILED},
      {"the host folder cannot be written to the disk, the older folder put back", 0,
       Standing::kOlderSharedFolder, standins::faults::fs_sync, "*/extensions", CPlugInBase::COPY_FAILED},
      {"a dangling link at the plug-in's name is replaced", 0, Standing::kDanglingLinkAtPlugInName, "", "",
       0},
      {"a file at the plug-in's name is replaced", 0, Standing::kFileAtPlugInName, "", "", 0},
      {"a file at the plug-in's name that cannot be set aside stays", 0, Standing::kFileAtPlugInName,
       standins::faults::file_rename, "*/extensions/NorvCorvidaPlusAdobe", CPlugInBase::COPY_FAILED},
      {"a file set aside is put back when the copy cannot take its place", 0, Standing::kFileAtPlugInName,
       standins::faults::file_rename, "*/copy/NorvCorvidaPlusAdobe", CPlugInBase::COPY_FAILED},
      {"an older folder of the payload is replaced whole", 0, Standing::kOlderSharedFolder, "", "", 0},
      {"the entry moved in before a failure is taken out again, the older folder put back", 0,
       Standing::kOlderSharedFolder, standins::faults::file_rename, "*/copy/Shared",
       CPlugInBase::COPY_FAILED},
  };
  const fs::path elsewhere = root_ / "elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(root_ / "Program Files");
    payload::write_payload(root_.path());
    // A second entry of the CEP payload besides the extension folder, placed after it (names sort).
    root_.write_file((payload::data_folder(root_.path()) / "Plugins/CEP/Shared/notes.txt")
                         .lexically_relative(root_.path()),
                     "new notes");
    const bool cep = c.selector == 0;
    const fs::path payload_folder =
        payload::data_folder(root_.path()) / (cep ? "Plugins/CEP" : "Plugins/LightroomClassic");
    const fs::path plugin_folder =
        cep ? payload::cep_extension_folder(root_.path()) : payload::lightroom_plugin_folder(root_.path(), 1);
    const fs::path host = plugin_folder.parent_path();
    switch (c.standing) {
      case Standing::kNothing:
        break;
      case Standing::kFileAtPlugInName:
        root_.write_file(plugin_folder.lexically_relative(root_.path()), "not a folder");
        break;
      case Standing::kDanglingLinkAtPlugInName:
        fs::create_directories(host);
        fs::create_directory_symlink(elsewhere, plugin_folder);
        break;
      case Standing::kOlderSharedFolder:
        root_.write_file((host / "Shared/old notes.txt").lexically_relative(root_.path()), "old notes");
        break;
    }
    const auto before = payload::snapshot(host);
    const std::wstring source = (payload_folder / "*").wstring();

    {
      std::optional<standins::faults::armed> fault;
      if (!c.fault_point.empty())
        fault.emplace(standins::faults::arm(c.fault_point, {.match = c.fault_match}));
      EXPECT_EQ(plugin_.CopyDirectory(source, plugin_folder.wstring(), c.selector), c.result);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    if (c.result != 0) {
      EXPECT_EQ(payload::snapshot(host), before);
      EXPECT_EQ(plugin_.CopyDirectory(source, plugin_folder.wstring(), c.selector), 0) << "the next copy";
    }
    EXPECT_EQ(payload::snapshot(host), payload::snapshot(payload_folder));
  }
}

// A copy killed at any step, as root under any umask, leaves nothing that another account could
// write into: its staging folder and the folders in it are root's alone (0700) and the host
// folders it made are 0755. The next copy into the host folder finishes a commit the copy had
// begun, removes the staging folder and leaves the plug-in in place with the payload's modes.
TEST_F(FolderCopyTest, AKilledCopyLeavesOnlyAPrivateStagingFolderThatTheNextCopyRemoves) {
  struct Case {
    const char* why;
    mode_t umask;
    std::string_view point;
    const char* match;
    bool older_shared;  // an older "Shared" folder stands in the host folder beforehand
  };
  const Case cases[] = {
      {"killed while the shell copies the plug-in's files", 0000, standins::faults::file_share,
       "*/copy/NorvCorvidaPlusAdobe/index.html", false},
      {"killed while the shell copies, under a umask that closes folders", 0077, standins::faults::file_share,
       "*/index.html", false},
      {"killed once the copy is made, before it is written to the disk", 0000, standins::faults::fs_sync,
       "*/copy", false},
      {"killed while the copy is put in place, an older folder set aside", 0000,
       standins::faults::file_rename, "*/copy/Shared", true},
      {"killed while the staging folder is removed after the copy is in place", 0002,
       standins::faults::file_delete, "*/replaced/Shared", true},
  };
  const auto [adobe, host, payload_folder] = CepWithSharedNotes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(adobe);
    if (c.older_shared) {
      root_.write_file(fs::relative(host / "Shared/old notes.txt", root_.path()), "old notes");
      for (const fs::path& folder : {adobe, adobe / "CEP", host}) fs::permissions(folder, fs::perms(0755));
    }
    const ScopedUmask umask(c.umask);

    ASSERT_TRUE(KilledAt(c.point, c.match, [&] { plugin_.CopyDirectory(cep_payload(), extension(), 0); }));
    const std::vector<fs::path> left = StagingFoldersIn(host);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(ModeOf(left.front()), "0700");
    for (const char* inner : {"copy", "replaced"}) {
      if (fs::exists(left.front() / inner)) {
        EXPECT_EQ(ModeOf(left.front() / inner), "0700") << inner;
      }
    }
    if (!c.older_shared) {
      for (const fs::path& made : {adobe, adobe / "CEP", host}) EXPECT_EQ(ModeOf(made), "0755") << made;
    }

    EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 0), 0) << "the next copy";
    EXPECT_TRUE(StagingFoldersIn(host).empty());
    EXPECT_EQ(payload::snapshot(host), payload::snapshot(payload_folder));
    EXPECT_EQ(ModeOf(payload::cep_extension_folder(root_.path())),
              ModeOf(payload_folder / "NorvCorvidaPlusAdobe"));
    EXPECT_EQ(ModeOf(payload::cep_extension_folder(root_.path()) / "CSXS"),
              ModeOf(payload_folder / "NorvCorvidaPlusAdobe/CSXS"));
  }
}

// A copy removes from its host folder only what is surely a staging folder that this program left:
// the exact name shape, a real folder, owned by root or its own account, not locked by a copy
// still in progress (in this process or another). An empty one, which a copy killed before it
// filled it or after it emptied it leaves, goes too (a copy that has just made its folder keeps
// clean-ups off until it has locked it: clean_up_race_test.cpp). A link among them is
// removed, never followed.
TEST_F(FolderCopyTest, OnlyLeftoverStagingFoldersOfThisProgramAreRemoved) {
  enum class Kind {
    kLeftover,
    kLeftoverWithALinkOut,
    kOtherAccountsLeftover,
    kLinkToAFolder,
    kFile,
    kLeftEmpty
  };
  struct Entry {
    const char* name;
    Kind kind;
    bool removed;
  };
  const Entry entries[] = {
      {".plugin-copy-0123456789abcdef", Kind::kLeftover, true},
      {".plugin-copy-fedcba9876543210", Kind::kLeftoverWithALinkOut, true},
      {".plugin-copy-0123456789ABCDEF", Kind::kLeftover, false},
      {".plugin-copy-0123456789abcde", Kind::kLeftover, false},
      {".plugin-copy-0123456789abcdef0", Kind::kLeftover, false},
      {".plugin-copy-0123456789abcdeg", Kind::kLeftover, false},
      {"plugin-copy-0123456789abcdef", Kind::kLeftover, false},
      {".plugin-copy-1111111111111111", Kind::kLinkToAFolder, false},
      {".plugin-copy-2222222222222222", Kind::kFile, false},
      {".plugin-copy-3333333333333333", Kind::kOtherAccountsLeftover, false},
      {".plugin-copy-4444444444444444", Kind::kLeftEmpty, true},
  };
  const fs::path host = payload::add_cep_host(root_.path());
  const fs::path elsewhere = root_ / "elsewhere";
  root_.write_file("elsewhere/keep.txt", "kept");
  std::set<std::string> expected_names{"NorvCorvidaPlusAdobe"};
  for (const Entry& e : entries) {
    const fs::path at = host / e.name;
    switch (e.kind) {
      case Kind::kOtherAccountsLeftover:
        if (::geteuid() != 0) continue;  // only root can give a folder to another account
        [[fallthrough]];
      case Kind::kLeftover:
      case Kind::kLeftoverWithALinkOut:
        fs::create_directories(at / "replaced");
        root_.write_file(fs::relative(at / "copy/NorvCorvidaPlusAdobe/index.html", root_.path()), "partial");
        for (const fs::path& folder : {at, at / "copy", at / "replaced"})
          fs::permissions(folder, fs::perms(0700));
        if (e.kind == Kind::kLeftoverWithALinkOut) fs::create_directory_symlink(elsewhere, at / "copy/link");
        if (e.kind == Kind::kOtherAccountsLeftover) {
          ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        }
        break;
      case Kind::kLinkToAFolder:
        fs::create_directory_symlink(elsewhere, at);
        break;
      case Kind::kFile:
        root_.write_file(fs::relative(at, root_.path()), "a file");
        break;
      case Kind::kLeftEmpty:
        fs::create_directory(at);
        fs::permissions(at, fs::perms(0700));
        break;
    }
    if (!e.removed) expected_names.insert(e.name);
  }
  const copy_into_place::HostFolder opened =
      copy_into_place::OpenHostFolder(norv::filesystem::path(host), copy_into_place::WhenMissing::kLeave);
  ASSERT_TRUE(opened.fd.valid()) << opened.refusal;
  std::error_code error;
  const copy_into_place::StagingFolder running(opened.fd.get(), norv::filesystem::path(host),
                                               error);  // in progress
  ASSERT_FALSE(error) << error.message();
  const fs::path in_progress = running.CopyFolder().native() / "NorvCorvidaPlusAdobe/index.html";
  root_.write_file(fs::relative(in_progress, root_.path()), "in progress");
  expected_names.insert(in_progress.parent_path().parent_path().parent_path().filename().string());

  EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 0), 0);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(host)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(root_.read_file("elsewhere/keep.txt"), "kept");
  EXPECT_EQ(root_.read_file(fs::relative(in_progress, root_.path())), "in progress");
}

// What a leftover had set aside goes back to its name in the host folder only where nothing stands
// now, and only from a staging folder that nobody but its owner could write. A leftover that could
// not put back what it holds, because its name is taken or for another reason, is kept, never
// removed with it.
TEST_F(FolderCopyTest, ALeftoverPutsBackWhatItSetAsideOnlyWhereNothingStands) {
  struct Case {
    const char* why;
    unsigned staging_mode;
    unsigned replaced_mode;
    bool occupied;        // "OtherExtension" stands in the host folder
    bool put_back_fails;  // the rename back fails (as renameat2 without RENAME_NOREPLACE support)
    const char* content;  // of OtherExtension/notes.txt afterwards; null: absent
    bool kept;            // the leftover stays, with what it set aside
  };
  const Case cases[] = {
      {"the name is free", 0700, 0700, false, false, "set aside", false},
      {"something stands at the name", 0700, 0700, true, false, "current", true},
      {"the replaced folder is open to others", 0700, 0777, false, false, nullptr, false},
      {"the staging folder is open to others", 0777, 0700, false, false, nullptr, false},
      {"the put-back fails", 0700, 0700, false, true, nullptr, true},
  };
  const fs::path host = payload::cep_extension_folder(root_.path()).parent_path();
  const fs::path leftover = host / ".plugin-copy-aaaaaaaaaaaaaaaa";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(root_ / "Program Files/Common Files/Adobe");
    root_.write_file(fs::relative(leftover / "replaced/OtherExtension/notes.txt", root_.path()), "set aside");
    fs::create_directories(leftover / "copy");
    fs::permissions(leftover, fs::perms(c.staging_mode));
    fs::permissions(leftover / "copy", fs::perms(0700));
    fs::permissions(leftover / "replaced", fs::perms(c.replaced_mode));
    if (c.occupied)
      root_.write_file(fs::relative(host / "OtherExtension/notes.txt", root_.path()), "current");

    {
      std::optional<standins::faults::armed> fault;
      if (c.put_back_fails)
        fault.emplace(
            standins::faults::arm(standins::faults::file_rename, {.match = "*/replaced/OtherExtension"}));
      EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 0), 0);
    }
    if (c.kept) {
      EXPECT_EQ(root_.read_file(fs::relative(leftover / "replaced/OtherExtension/notes.txt", root_.path())),
                "set aside");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
    }
    const fs::path notes = host / "OtherExtension/notes.txt";
    if (c.content == nullptr) {
      EXPECT_FALSE(fs::exists(notes));
    } else {
      EXPECT_EQ(root_.read_file(fs::relative(notes, root_.path())), c.content);
    }
  }
}

// Whether each name of `held` holds whole what it holds in `old_set` or in `new_set` (snapshots of
// the host folder, staging folders left out), nothing counting as whole where the set has nothing.
::testing::AssertionResult EachNameWhole(const std::map<std::string, std::string>& held,
                                         const std::map<std::string, std::string>& old_set,
                                         const std::map<std::string, std::string>& new_set) {
  const auto under = [](const std::map<std::string, std::string>& set, const std::string& name) {
    std::map<std::string, std::string> entries;
    for (const auto& [relative, what] : set)
      if (relative == name || relative.rfind(name + "/", 0) == 0) entries.emplace(relative, what);
    return entries;
  };
  std::set<std::string> names;
  for (const auto* set : {&held, &old_set, &new_set})
    for (const auto& entry : *set) names.insert(entry.first.substr(0, entry.first.find('/')));
  for (const std::string& name : names) {
    const auto at_name = under(held, name);
    if (at_name != under(old_set, name) && at_name != under(new_set, name))
      return ::testing::AssertionFailure() << name << " holds neither the whole old nor the whole new entry";
  }
  return ::testing::AssertionSuccess();
}

// The payload is the extension folder and a "Shared" folder, and an older "Shared" stands in the
// extensions folder. An install killed at any step of its commit (each entry's move to its name,
// the exchange with the older folder and its moving on, the flushes, the removal of what was set
// aside) leaves each name holding a whole entry, old or new, and is settled by the next install
// before it looks at what is installed: the extensions folder then holds the whole new set, and no
// staging folder is left. Where finishing the commit fails, the next install rolls it back
// instead: the whole old set, with the error of its own copy. On a file system that cannot
// exchange names the older folder is set aside first, and a kill before the new one takes its
// name leaves the name free until the next install.
TEST_F(FolderCopyTest, AnInstallKilledWhileItCommitsLeavesTheWholeOldOrTheWholeNewSet) {
  struct Case {
    const char* why;
    std::string_view point;
    const char* match;
    const char* failing_next;      // a rename that fails during the next install (file.rename); null: none
    bool cannot_exchange = false;  // the killed install runs on a file system that cannot exchange
  };
  const Case cases[] = {
      {"killed at the first entry's rename into place", standins::faults::file_rename,
       "*/copy/NorvCorvidaPlusAdobe", nullptr},
      {"killed at the exchange with the older folder (on its name)", standins::faults::file_rename,
       "*/extensions/Shared", nullptr},
      {"killed at the exchange with the older folder (on the second entry)", standins::faults::file_rename,
       "*/copy/Shared", nullptr},
      {"killed once the older folder is exchanged out, before it moves on", standins::faults::file_rename,
       "*/replaced/Shared", nullptr},
      {"killed while the host folder is written to the disk", standins::faults::fs_sync, "*/CEP/extensions",
       nullptr},
      {"killed while what was set aside is removed", standins::faults::file_delete, "*/replaced/Shared",
       nullptr},
      {"killed at the exchange with the older folder, which fails again in the next install",
       standins::faults::file_rename, "*/copy/Shared", "*/copy/Shared"},
      {"killed once the older folder is exchanged out, which cannot move on in the next install",
       standins::faults::file_rename, "*/replaced/Shared", "*/replaced/Shared"},
      {"killed while the commit record is written", standins::faults::fs_sync, "*/commit.new", nullptr},
      {"without the exchange, killed while the older folder is set aside", standins::faults::file_rename,
       "*/extensions/Shared", nullptr, true},
      {"without the exchange, killed at the second entry's rename into place", standins::faults::file_rename,
       "*/copy/Shared", nullptr, true},
      {"without the exchange, killed at the second entry's rename, which fails again in the next install",
       standins::faults::file_rename, "*/copy/Shared", "*/copy/Shared", true},
  };
  const auto [adobe, host, payload_folder] = CepWithSharedNotes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(adobe);
    root_.write_file(fs::relative(host / "Shared/old notes.txt", root_.path()), "old notes");
    const auto old_set = payload::snapshot(host);

    ASSERT_TRUE(KilledAt(c.point, c.match, [&c] {
      std::optional<standins::faults::armed> no_exchange;
      if (c.cannot_exchange) no_exchange.emplace(standins::faults::arm(standins::faults::file_exchange, {}));
      CAdobePlugIn().Install(false);
    }));
    if (!c.cannot_exchange) {
      EXPECT_TRUE(EachNameWhole(WithoutStaging(host), old_set, payload::snapshot(payload_folder)))
          << "right after the kill";
    }
    int result = -1;
    {
      std::optional<standins::faults::armed> fault;
      if (c.failing_next != nullptr)
        fault.emplace(standins::faults::arm(standins::faults::file_rename, {.match = c.failing_next}));
      result = CAdobePlugIn().Install(false);
    }
    EXPECT_TRUE(StagingFoldersIn(host).empty());
    if (c.failing_next == nullptr) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(payload::snapshot(host), payload::snapshot(payload_folder));
    } else {
      EXPECT_EQ(result, CPlugInBase::COPY_FAILED);
      EXPECT_EQ(payload::snapshot(host), old_set);
    }
  }
}

// Whatever a settle meets, it never loses what a copy had set aside, nor lets go of the record a
// later settle needs. The install of the payload (the extension folder and a "Shared" folder, an
// older "Shared" standing in the extensions folder) is killed during its commit, something happens
// to the host folder, and a settle runs with some steps failing. Once no entry of the copy waits
// any more, the commit went through (and what was set aside may be partly removed already): the
// settle only finishes it. A settle that can neither finish the commit nor roll it back whole keeps
// the leftover, with what it set aside, and a later settle finishes the commit once it can.
TEST_F(FolderCopyTest, ASettleNeverLosesWhatWasSetAside) {
  struct Fault {
    std::string_view point;
    const char* match;
  };
  struct Case {
    const char* why;
    Fault kill;                                           // where the install is killed
    std::function<void(const fs::path& host)> meanwhile;  // what happens before the settle; null: nothing
    std::vector<Fault> failing;                           // steps that fail during the settle
    bool new_set_after_settle;                            // the host folder holds the whole new set
    std::function<void(const fs::path& host)> freed;      // what makes a later settle possible; null: nothing
    bool cannot_exchange = false;  // the killed install runs on a file system that cannot exchange
  };
  const Case cases[] = {
      {"killed while what was set aside is removed; the host folder cannot be written to the disk",
       {standins::faults::file_delete, "*/replaced/Shared"},
       nullptr,
       {{standins::faults::fs_sync, "*/CEP/extensions"}},
       true,
       nullptr},
      {"without the exchange, killed before the new Shared is moved in; another Shared is made at its name",
       {standins::faults::file_rename, "*/copy/Shared"},
       [](const fs::path& host) { ASSERT_TRUE(fs::create_directory(host / "Shared")); },
       {},
       false,
       [](const fs::path& host) { fs::remove(host / "Shared"); },
       true},
      {"killed once the older Shared is exchanged out; the settle can neither move it on nor exchange it "
       "back",
       {standins::faults::file_rename, "*/replaced/Shared"},
       nullptr,
       {{standins::faults::file_rename, "*/copy/Shared"}},
       false,
       nullptr},
      {"killed before the new Shared is moved in; the settle can neither move it in nor take the "
       "extension out again",
       {standins::faults::file_rename, "*/copy/Shared"},
       nullptr,
       {{standins::faults::file_rename, "*/copy/Shared"},
        {standins::faults::file_rename, "*/extensions/NorvCorvidaPlusAdobe"}},
       false,
       nullptr},
  };
  const auto [adobe, host, payload_folder] = CepWithSharedNotes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(adobe);
    root_.write_file(fs::relative(host / "Shared/old notes.txt", root_.path()), "old notes");
    for (const fs::path& folder : {adobe, adobe / "CEP", host}) fs::permissions(folder, fs::perms(0755));

    ASSERT_TRUE(KilledAt(c.kill.point, c.kill.match, [&c] {
      std::optional<standins::faults::armed> no_exchange;
      if (c.cannot_exchange) no_exchange.emplace(standins::faults::arm(standins::faults::file_exchange, {}));
      CAdobePlugIn().Install(false);
    }));
    if (c.meanwhile) c.meanwhile(host);
    {
      std::vector<standins::faults::armed> faults;
      for (const Fault& f : c.failing) faults.push_back(standins::faults::arm(f.point, {.match = f.match}));
      plugin_.SettleInterruptedCopies(0);
    }
    if (c.new_set_after_settle) {
      EXPECT_EQ(WithoutStaging(host), payload::snapshot(payload_folder)) << "the new set stays";
    } else {
      // The older "Shared", root's, is still on the disk: put back, or in the kept leftover.
      EXPECT_EQ(FilesNamed(host, "old notes.txt"), std::vector<std::string>{"old notes"});
    }
    EXPECT_EQ(StagingFoldersIn(host).size(), 1u) << "the leftover is kept for a later settle";

    if (c.freed) c.freed(host);
    plugin_.SettleInterruptedCopies(0);
    EXPECT_TRUE(StagingFoldersIn(host).empty());
    EXPECT_EQ(payload::snapshot(host), payload::snapshot(payload_folder)) << "the commit finished";
  }
}

// A host folder that another account can change, or that lies in such a folder, is no place for
// root to write in: that account could exchange the staging folder with one of its own, whose
// links the copy would follow, or have renamed anything to a staging folder's name (another
// vendor's extension of root's included). A sticky folder is no exception: others may take any
// name that is free there. The copy fails with nothing written, and says why; the leftovers there
// are left alone, with a warning.
TEST_F(FolderCopyTest, NothingIsCopiedIntoAHostFolderOtherAccountsCanChange) {
  struct Case {
    const char* why;
    std::function<void(const fs::path& host)> arrange;
    const char* reason;
  };
  const fs::path adobe = root_ / "Program Files/Common Files/Adobe";
  const fs::path shared = root_ / "shared";
  const Case cases[] = {
      {"the host folder writable by every account",
       [](const fs::path& host) { fs::permissions(host, fs::perms(0777)); }, "writable by other accounts"},
      {"the host folder a sticky folder every account may write",
       [](const fs::path& host) { fs::permissions(host, fs::perms(01777)); },
       "a sticky folder other accounts may write"},
      {"the host folder missing, in a folder every account may write",
       [](const fs::path& host) {
         fs::remove(host);
         fs::permissions(host.parent_path(), fs::perms(0777));
       },
       "writable by other accounts"},
      {"the host folder missing, in a sticky folder every account may write",
       [](const fs::path& host) {
         fs::remove(host);
         fs::permissions(host.parent_path(), fs::perms(01777));
       },
       "a sticky folder other accounts may write"},
      {"the host folder a link to a folder in a sticky folder every account may write",
       [&](const fs::path& host) {
         fs::create_directories(shared / "extensions");
         fs::permissions(shared, fs::perms(01777));
         fs::remove(host);
         fs::create_directory_symlink(shared / "extensions", host);
       },
       "a sticky folder other accounts may write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(adobe);
    fs::remove_all(shared);
    const fs::path host = payload::add_cep_host(root_.path());
    c.arrange(host);
    // Where the host folder is there, something under a staging folder's name, as a leftover.
    const fs::path renamed = host / ".plugin-copy-0123456789abcdef";
    if (fs::is_directory(host)) {
      fs::create_directories(renamed / "OtherVendor");
      std::ofstream(renamed / "OtherVendor/index.html") << "another vendor's";
      for (const fs::path& folder : {renamed, renamed / "OtherVendor"})
        fs::permissions(folder, fs::perms(0700));
    }
    const auto written = [&] { return std::make_pair(payload::snapshot(adobe), payload::snapshot(shared)); };
    const auto before = written();

    LogCapture log;
    EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 0), CPlugInBase::COPY_FAILED);
    EXPECT_EQ(written(), before) << "nothing written";
    const auto refused = log.matching("AdobePlugIn::CopyDirectory: nothing copied into " + host.string());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused.front().text.find(c.reason), std::string::npos) << refused.front().text;
    if (fs::exists(renamed)) {
      EXPECT_FALSE(log.matching("leftovers in " + host.string() + " are left alone").empty());
    }
  }
}

TEST_F(FolderCopyTest, FailuresGiveTheirCodes) {
  {
    SCOPED_TRACE("missing payload");
    fs::remove_all(payload::data_folder(root_.path()) / "Plugins/CEP");
    LogCapture log;
    EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 0), CPlugInBase::COPY_FAILED);
    EXPECT_TRUE(
        log.contains(spdlog::level::debug, "AdobePlugIn::CopyDirectory: SHFileOperation returned 124\n"));
    EXPECT_FALSE(fs::exists(root_ / "Program Files/Common Files/Adobe"));
  }
  payload::write_payload(root_.path());
  {
    SCOPED_TRACE("the copy reports success but the plug-in folder is another");
    LogCapture log;
    EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension() + L"Elsewhere", 0),
              CPlugInBase::PLUGIN_FOLDER_MISSING);
    EXPECT_FALSE(log.matching("WARNING: could not find the plug-in directory").empty());
  }
  fs::remove_all(root_ / "Program Files");
  {
    SCOPED_TRACE("a file the copy cannot write");
    const auto held = standins::faults::arm(standins::faults::file_share, {.match = "*/manifest.xml"});
    EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 0), CPlugInBase::COPY_FAILED);
  }
  {
    SCOPED_TRACE("a source too long for the shell request is refused, not cut");
    const std::wstring long_source = payload::data_folder(root_.path()).wstring() + L"/" +
                                     std::wstring(200, L'a') + L"/" + std::wstring(200, L'b') + L"/" +
                                     std::wstring(200, L'c') + L"/*";
    EXPECT_EQ(plugin_.CopyDirectory(long_source, extension() + L"X", 0), CPlugInBase::COPY_FAILED);
  }
}

}  // namespace
