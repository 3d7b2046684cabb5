#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/filesystem/filesystem_error.h"
#include "installer/depot_install_test_support.h"
#include "installer/install_tag_map.h"
#include "standins/faults.h"
#include "testing/shared_temp_folder.h"
#include "testing/waits.h"
#include "win/handles.h"
#include "win/synch.h"

namespace norv::installer::test {
namespace {

// A fixture depot:
//   bin/a.dll, bin/sub/b.txt, tool.exe, SharedSupportWin/dev.json, res/r.txt, gb/g.txt
// and an existing product folder {backend_root}.
// The list in byte order: a folder's listing order is the file system's.
std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

class DepotFileInstallationTest : public DepotInstallTest {
 protected:
  void SetUp() override {
    DepotInstallTest::SetUp();
    depot_file("bin/a.dll", "a");
    depot_file("bin/sub/b.txt", "b");
    depot_file("tool.exe", "tool");
    depot_file("SharedSupportWin/dev.json", "dev");
    depot_file("res/r.txt", "r");
    depot_file("gb/g.txt", "g");
    fs::create_directories(backend_);
  }

  std::string in_backend(const std::string& relative) const {
    return (fs::path(backend_) / relative).string();
  }
};

struct FileCase {
  const char* what;
  std::string files;  // JSON list of the section's file entries
  std::vector<std::string> groups = {};
  tag_map custom = {};
  std::vector<std::string> installed = {};  // recorded targets below {backend_root}, in order
  std::vector<std::string> folders = {};    // recorded folders below {backend_root} ("" is itself)
  std::set<std::string> groups_seen = {};
  std::vector<std::string> libraries = {};  // library targets below {backend_root}
  std::vector<std::string> errors = {};     // error lines, each a prefix
};

TEST_F(DepotFileInstallationTest, EntriesAreCopiedAndRecordedAsTheyAsk) {
  const std::vector<FileCase> cases = {
      {.what = "a folder source is reproduced below the destination",
       .files = R"([{"source": "bin", "destination": "{backend_root}"}])",
       .installed = {"bin/a.dll", "bin/sub/b.txt"},
       .folders = {"bin", "bin/sub"}},
      {.what = "a file destination names the target",
       .files = R"([{"source": "bin\\a.dll", "destination": "{backend_root}\\a.dll"}])",
       .installed = {"a.dll"},
       .folders = {""}},
      {.what = "a folder destination keeps the source's folders",
       .files = R"([{"source": "bin\\a.dll", "destination": "{backend_root}"}])",
       .installed = {"bin/a.dll"},
       .folders = {"bin"}},
      {.what = "a .app destination is a folder",
       .files = R"([{"source": "tool.exe", "destination": "{backend_root}\\X.app"}])",
       .installed = {"X.app/tool.exe"},
       .folders = {"X.app"}},
      {.what = "folder tracking off records files only",
       .files = R"([{"source": "bin", "destination": "{backend_root}", "disableFolderTracking": true}])",
       .installed = {"bin/a.dll", "bin/sub/b.txt"}},
      {.what = "groups: only a selected",
       .files = R"([{"source": "res", "destination": "{backend_root}", "fileGroup": "a"},
                    {"source": "gb", "destination": "{backend_root}", "fileGroup": "b"},
                    {"source": "tool.exe", "destination": "{backend_root}"}])",
       .groups = {"a"},
       .installed = {"res/r.txt", "tool.exe"},
       .folders = {"res", ""},
       .groups_seen = {"a"}},
      {.what = "groups: an empty list selects every group",
       .files = R"([{"source": "res", "destination": "{backend_root}", "fileGroup": "a"},
                    {"source": "gb", "destination": "{backend_root}", "fileGroup": "b"}])",
       .installed = {"res/r.txt", "gb/g.txt"},
       .folders = {"res", "gb"},
       .groups_seen = {"a", "b"}},
      {.what = "groups: none of the entries' groups selected",
       .files = R"([{"source": "res", "destination": "{backend_root}", "fileGroup": "a"}])",
       .groups = {"c"}},
      {.what = "an absent plug-in folder skips the entry but its group is seen",
       .files =
           R"([{"source": "tool.exe", "destination": "{plugin_path}\\x", "fileGroup": "integration_install"}])",
       .groups_seen = {"integration_install"}},
      {.what = "an empty plug-in folder skips the entry",
       .files =
           R"([{"source": "tool.exe", "destination": "{plugin_path}\\x", "fileGroup": "integration_install"}])",
       .custom = {{"{plugin_path}", ""}},
       .groups_seen = {"integration_install"}},
      {.what = "a plug-in folder installs the entry",
       .files = R"([{"source": "tool.exe", "destination": "{plugin_path}\\x"}])",
       .custom = {{"{plugin_path}", "PLACEHOLDER"}},
       .installed = {"plug/x/tool.exe"},
       .folders = {"plug", "plug/x"}},
      {.what = "a {depot} destination is skipped",
       .files = R"([{"source": "tool.exe", "destination": "{depot}\\x"}])"},
      {.what = "the shared-support folder",
       .files = R"([{"source": "SharedSupportWin", "destination": "{backend_root}"}])",
       .installed = {"SharedSupportWin/dev.json"},
       .folders = {"SharedSupportWin"}},
      {.what = "a missing source root installs nothing",
       .files = R"([{"source": "nothing", "destination": "{backend_root}"}])"},
      {.what = "an entry without a source",
       .files = R"([{"destination": "{backend_root}"}, {"source": "tool.exe"}])",
       .errors = {"A file has no source and/or install destination\n",
                  "A file has no source and/or install destination\n"}},
      {.what = "libraries: installed targets of entries that ask, whatever their group",
       .files = R"([{"source": "bin\\a.dll", "destination": "{backend_root}", "registerLibrary": true},
                    {"source": "tool.exe", "destination": "{backend_root}", "registerLibrary": true, "fileGroup": "b"},
                    {"source": "res", "destination": "{backend_root}"}])",
       .groups = {"a"},
       .installed = {"bin/a.dll", "res/r.txt"},
       .folders = {"bin", "res"},
       .libraries = {"bin/a.dll"}},
      {.what = "an absolute source is refused",
       .files = R"([{"source": "C:\\Windows\\System32", "destination": "{backend_root}"}])",
       .errors = {"Refusing a depot path that leaves the depot folder: C:\\Windows\\System32\n"}},
      {.what = "a rooted source is refused",
       .files = R"([{"source": "/etc", "destination": "{backend_root}"}])",
       .errors = {"Refusing a depot path that leaves the depot folder: /etc\n"}},
      {.what = "a .. element is refused",
       .files = R"([{"source": "bin\\..\\..\\..", "destination": "{backend_root}"}])",
       .errors = {"Refusing a depot path that leaves the depot folder: bin\\..\\..\\..\n"}},
  };
  const std::string plug = in_backend("plug");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(backend_);
    fs::create_directories(backend_);
    testing_support::LogCapture log;
    auto object = make_installer();
    tag_map custom = c.custom;
    if (custom.count("{plugin_path}") && custom["{plugin_path}"] == "PLACEHOLDER")
      custom["{plugin_path}"] = plug;
    const install_tags tags = build_install_tag_map(custom);

    const auto result = installer_test_access::install_depot_files(
        *object, depot(), section(R"({"files": )" + c.files + "}"), tags, c.groups);

    std::vector<std::string> installed, folders, libraries;
    for (const auto& relative : c.installed) installed.push_back(in_backend(relative));
    for (const auto& relative : c.folders)
      folders.push_back(relative.empty() ? backend_ : in_backend(relative));
    for (const auto& relative : c.libraries) libraries.push_back(in_backend(relative));
    const auto& record = installer_test_access::record(*object);
    EXPECT_EQ(sorted(recorded_files(record)), sorted(installed));
    EXPECT_EQ(recorded_folders(record), folders);
    EXPECT_EQ(result.groups_seen, c.groups_seen);
    EXPECT_EQ(result.library_targets, libraries);
    for (const auto& target : installed) EXPECT_TRUE(fs::is_regular_file(target)) << target;
    for (const auto& file : record.files()) {
      const bool library = std::find(libraries.begin(), libraries.end(), file.path()) != libraries.end();
      EXPECT_EQ(file.register_library(), library) << file.path();
    }
    std::size_t error_count = 0;
    for (const auto& line : log.records()) error_count += line.level == spdlog::level::err;
    EXPECT_EQ(error_count, c.errors.size());
    for (const auto& prefix : c.errors)
      EXPECT_TRUE(log.contains_prefix(spdlog::level::err, prefix)) << prefix;
  }
}

TEST_F(DepotFileInstallationTest, CopiedFilesKeepTheirBytesAndTheStepsAreLogged) {
  // A read-only file of the depot is installed writable.
  fs::permissions(depot_folder_ / "bin/sub/b.txt", fs::perms::owner_read | fs::perms::group_read);
  auto object = make_installer();
  installer_test_access::install_depot_files(
      *object, depot(), section(R"({"files": [{"source": "bin", "destination": "{backend_root}"}]})"),
      build_install_tag_map({}), {});
  EXPECT_EQ(root_.read_file(fs::relative(in_backend("bin/sub/b.txt"), root_.path())), "b");
  const std::string source = (depot_folder_ / "bin/sub/b.txt").string();
  const std::string target = in_backend("bin/sub/b.txt");
  for (const std::string& line : {"Checking... " + source + "\n", "Installing " + source + "\n",
                                  "Creating the directory tree required for: " + target + "\n",
                                  "Copying " + source + " => " + target + "\n"})
    EXPECT_TRUE(log_.contains(spdlog::level::info, line)) << line;
  EXPECT_TRUE(
      log_.contains(spdlog::level::info, "Checking... " + (depot_folder_ / "bin/sub").string() + "\n"));
  EXPECT_EQ(fs::status(in_backend("bin/sub")).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::none);
}

// A file the installer writes as root takes no group or other write bit, nor a set-ID bit, from
// the depot's file: 0755 when the depot's file could be run, else 0644.
TEST_F(DepotFileInstallationTest, InstalledFilesAreWritableByTheirOwnerAlone) {
  const struct {
    const char* file;
    mode_t depot_mode;
    mode_t installed_mode;
  } cases[] = {
      {"setup.bat", 0775, 0755},   {"group.txt", 0664, 0644},     {"open.txt", 0666, 0644},
      {"own.exe", 0700, 0755},     {"read_only.txt", 0444, 0644}, {"others_run.exe", 0601, 0755},
      {"set_id.exe", 06775, 0755}, {"sticky.txt", 01666, 0644},
  };
  std::string files;
  for (const auto& c : cases) {
    depot_file(std::string("modes/") + c.file);
    ASSERT_EQ(::chmod((depot_folder_ / "modes" / c.file).c_str(), c.depot_mode), 0);
    files += std::string(files.empty() ? "" : ",") + R"({"source": "modes/)" + c.file +
             R"(", "destination": "{backend_root}"})";
  }
  auto object = make_installer();
  installer_test_access::install_depot_files(*object, depot(), section(R"({"files": [)" + files + "]}"),
                                             build_install_tag_map({}), {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    struct stat installed {};
    ASSERT_EQ(::stat(in_backend(std::string("modes/") + c.file).c_str(), &installed), 0);
    EXPECT_EQ(installed.st_mode & 07777, c.installed_mode);
  }
}

TEST_F(DepotFileInstallationTest, AnExistingTargetIsKeptMadeWritableAndRecorded) {
  const std::string existing = in_backend("a.dll");
  root_.write_file(fs::relative(existing, root_.path()), "old");
  fs::permissions(existing, fs::perms::owner_read | fs::perms::group_read);
  auto object = make_installer();
  const auto result = installer_test_access::install_depot_files(
      *object, depot(),
      section(
          R"({"files": [{"source": "bin\\a.dll", "destination": "{backend_root}\\a.dll", "registerLibrary": true}]})"),
      build_install_tag_map({}), {});
  EXPECT_EQ(root_.read_file(fs::relative(existing, root_.path())), "old");
  EXPECT_NE(fs::status(existing).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(recorded_files(installer_test_access::record(*object)), std::vector<std::string>{existing});
  EXPECT_EQ(result.library_targets, std::vector<std::string>{existing});
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Copy error " + std::make_error_code(std::errc::file_exists).message()));
}

TEST_F(DepotFileInstallationTest, AFailedCopyIsLoggedAndNotRecorded) {
  const auto armed = standins::faults::arm(standins::faults::fs_write, {.match = "*/a.dll"});
  auto object = make_installer();
  const auto result = installer_test_access::install_depot_files(
      *object, depot(),
      section(R"({"files": [{"source": "bin", "destination": "{backend_root}", "registerLibrary": true}]})"),
      build_install_tag_map({}), {});
  EXPECT_EQ(recorded_files(installer_test_access::record(*object)),
            std::vector<std::string>{in_backend("bin/sub/b.txt")});
  EXPECT_EQ(result.library_targets, std::vector<std::string>{in_backend("bin/sub/b.txt")});
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Copy error "));
  EXPECT_FALSE(fs::exists(in_backend("bin/a.dll")));
}

TEST_F(DepotFileInstallationTest, LinksInTheDepotAreNeitherFollowedNorCopied) {
  const fs::path outside = root_.write_file("secret/key.pem", "secret");
  fs::create_directories(depot_folder_ / "linked");
  fs::create_directory_symlink(outside.parent_path(), depot_folder_ / "outward");
  fs::create_directory_symlink(outside.parent_path(), depot_folder_ / "linked/outward");
  fs::create_symlink(outside, depot_folder_ / "bin/key.pem");
  depot_file("linked/own.txt", "own");
  auto object = make_installer();
  const auto result = installer_test_access::install_depot_files(
      *object, depot(), section(R"({"files": [{"source": "outward", "destination": "{backend_root}"},
                            {"source": "outward\\key.pem", "destination": "{backend_root}"},
                            {"source": "bin", "destination": "{backend_root}"},
                            {"source": "linked", "destination": "{backend_root}"}]})"),
      build_install_tag_map({}), {});
  EXPECT_EQ(sorted(recorded_files(installer_test_access::record(*object))),
            (std::vector<std::string>{in_backend("bin/a.dll"), in_backend("bin/sub/b.txt"),
                                      in_backend("linked/own.txt")}));
  EXPECT_FALSE(fs::exists(in_backend("outward")));
  EXPECT_FALSE(fs::exists(in_backend("key.pem")));
  EXPECT_FALSE(fs::exists(in_backend("bin/key.pem")));
  EXPECT_FALSE(fs::exists(in_backend("linked/outward")));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Refusing a link in the depot folder: " +
                                                    (depot_folder_ / "outward").string() + "\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Refusing a depot path that leaves the depot folder: outward\\key.pem\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Refusing a link in the depot folder: " +
                                                    (depot_folder_ / "bin/key.pem").string() + "\n"));
}

TEST_F(DepotFileInstallationTest, TheSharedSupportFolderIsReportedForTheDeviceManager) {
  auto object = make_installer();
  const auto result = installer_test_access::install_depot_files(
      *object, depot(), section(R"({"files": [{"source": "SharedSupportWin", "destination": "{backend_root}"},
                            {"source": "nothing", "destination": "{backend_root}\\x"}]})"),
      build_install_tag_map({}), {});
  ASSERT_EQ(result.shared_support_folders.size(), 1u);
  EXPECT_EQ(result.shared_support_folders[0].excluded_devices_path, in_backend("SharedSupportWin"));
  EXPECT_EQ(result.shared_support_folders[0].destination, backend_);

  fs::remove_all(depot_folder_ / "SharedSupportWin");  // the rule holds without the folder too
  const auto again = installer_test_access::install_depot_files(
      *object, depot(),
      section(R"({"files": [{"source": "SharedSupportWin", "destination": "{backend_root}"}]})"),
      build_install_tag_map({}), {});
  EXPECT_EQ(again.shared_support_folders.size(), 1u);
}

TEST_F(DepotFileInstallationTest, TheSameDepotTwiceAddsNoEntry) {
  auto object = make_installer();
  const auto files = section(R"({"files": [{"source": "bin", "destination": "{backend_root}"},
                                          {"source": "tool.exe", "destination": "{backend_root}"}]})");
  installer_test_access::install_depot_files(*object, depot(), files, build_install_tag_map({}), {});
  const auto first = installer_test_access::record(*object);
  installer_test_access::install_depot_files(*object, depot(), files, build_install_tag_map({}), {});
  const auto& second = installer_test_access::record(*object);
  EXPECT_EQ(recorded_files(second), recorded_files(first));
  EXPECT_EQ(recorded_folders(second), recorded_folders(first));
  EXPECT_EQ(recorded_folders(second),
            (std::vector<std::string>{in_backend("bin"), in_backend("bin/sub"), backend_}));
}

// A caller's texts each pass the tag map's checks alone, but may not join into a ".." element of a
// destination: such an entry is not installed and the install fails. The manifest's own text is
// not judged.
TEST_F(DepotFileInstallationTest, ACallersTextsThatJoinIntoAParentElementInstallNothing) {
  const fs::path beside = fs::path(backend_).parent_path();
  const struct {
    const char* what;
    std::string destination;
    tag_map custom;
    fs::path target;  // where the entry's file goes when it is installed
    bool installed;
  } cases[] = {
      {"\".\" and \"\\x\" join into \"..\\x\"",
       "{backend_root}/{name}.{ext}",
       {{"{name}", "."}, {"{ext}", "\\x"}},
       beside / "x/res/r.txt",
       false},
      {"\"..\" of the manifest around a caller's text",
       "{backend_root}/../{name}",
       {{"{name}", "y"}},
       beside / "y/res/r.txt",
       false},
      {"a plain name and extension",
       "{backend_root}/{name}.{ext}",
       {{"{name}", "plugin"}, {"{ext}", "x"}},
       fs::path(backend_) / "plugin.x",
       true},
      {"\"..\" of the manifest alone", "{backend_root}/../z", {}, beside / "z/res/r.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_manifest(R"({"files": [{"source": "res/r.txt", "destination": ")" + c.destination + R"("}]})");
    const auto refusals = log_.matching("came through a caller's tag and holds a \"..\" element").size();
    EXPECT_EQ(make_installer()->install_depot(depot(), c.custom, {}, true, nullptr), c.installed);
    EXPECT_EQ(fs::exists(c.target), c.installed) << c.target;
    EXPECT_EQ(log_.matching("came through a caller's tag and holds a \"..\" element").size() - refusals,
              c.installed ? 0u : 1u);
  }
}

TEST_F(DepotFileInstallationTest, AnInstallFolderThatCannotBeWalkedTakesNoFile) {
  // A link to itself cannot be walked (a chain of too many links): nothing below it is created,
  // no copy is tried, nothing is recorded, and the install fails.
  fs::create_symlink("loop", root_ / "loop");
  auto object = make_installer();
  const auto result = installer_test_access::install_depot_files(
      *object, depot(), section(R"({"files": [{"source": "tool.exe", "destination": "{plug}"}]})"),
      build_install_tag_map({{"{plug}", (root_ / "loop/x").string()}}), {});
  EXPECT_TRUE(result.destination_refused);
  EXPECT_TRUE(log_.contains_prefix(
      spdlog::level::err,
      "Not installing tool.exe: its destination '" + (root_ / "loop/x").string() + "' is reached through "));
  EXPECT_FALSE(log_.matching("a link in a chain of too many links").empty());
  EXPECT_FALSE(log_.contains_prefix(spdlog::level::err, "Copy error "));
  EXPECT_EQ(installer_test_access::record(*object).files_size(), 0);
  EXPECT_EQ(installer_test_access::record(*object).folders_size(), 0);
}

TEST_F(DepotFileInstallationTest, AFolderThatCannotBeCreatedEndsTheStep) {
  // A file where a folder of the target must go.
  root_.write_file(fs::relative(in_backend("bin"), root_.path()), "in the way");
  auto object = make_installer();
  EXPECT_THROW(
      installer_test_access::install_depot_files(
          *object, depot(), section(R"({"files": [{"source": "bin", "destination": "{backend_root}"}]})"),
          build_install_tag_map({}), {}),
      norv::filesystem::filesystem_error);
}

// Root writes an entry's files only into folders that root alone can change, now and for as long
// as the record lists them: an install folder (or, for one still to make, the nearest folder above
// it that is there) that another account owns or may write, or a folder of root's that only a
// sticky folder outside the system root shelters, refuses the install before its first step. The
// caller is told which entry and why; no file or folder is written and nothing is recorded. Every
// entry is judged, also one whose destination is the manifest's own.
TEST_F(DepotFileInstallationTest, AnInstallFolderAnotherAccountCanChangeTakesNoFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t theirs_uid = nobody->pw_uid;
  depot_file("payload/keep.txt", "kept");
  const testing_support::SharedTempFolder shared;
  const fs::path users = root_ / "Users/bob";
  const fs::path theirs = users / "theirs";
  const fs::path open = users / "open";
  const fs::path kept = users / "kept";
  // Makes `folder` (and the folders above it, 0755) with `mode`, owned by `owner`.
  const auto folder = [](const fs::path& made, mode_t mode, uid_t owner = 0) {
    fs::create_directories(made);
    ASSERT_EQ(::chmod(made.c_str(), mode), 0);
    ASSERT_EQ(::chown(made.c_str(), owner, static_cast<gid_t>(-1)), 0);
  };
  const struct {
    const char* what;
    fs::path install_folder;
    std::function<void()> arrange;
    fs::path refused_at;  // the folder the refusal names; empty: the entry is installed
    std::string reason;
    std::string destination = "{dest}";
  } cases[] = {
      {"a folder another account owns", theirs, [&] { folder(theirs, 0755, theirs_uid); }, theirs,
       "owned by another account"},
      {"a folder to make in a folder another account owns", theirs / "new/deeper",
       [&] { folder(theirs, 0755, theirs_uid); }, theirs, "owned by another account"},
      {"a folder another account may write", open, [&] { folder(open, 0777); }, open,
       "writable by other accounts"},
      {"a folder of root's in a folder another account may write", open / "sub",
       [&] {
         folder(open / "sub", 0755);
         folder(open, 0777);
       },
       open, "writable by other accounts"},
      {"a folder of root's in a sticky folder outside the system root", shared.path(), [] {}, "/tmp",
       "a sticky folder other accounts may write"},
      {"a folder to make there", shared.path() / "new", [] {}, "/tmp",
       "a sticky folder other accounts may write"},
      {"the product's own folder, which another account may write", backend_,
       [&] { ASSERT_EQ(::chmod(backend_.c_str(), 0777), 0); }, backend_, "writable by other accounts",
       "{backend_root}"},
      {"a folder of root's", kept, [&] { folder(kept, 0755); }, {}, ""},
      {"a folder to make in a folder of root's", kept / "new", [&] { folder(kept, 0755); }, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(users);
    fs::remove_all(shared.path() / "new");
    folder(users, 0755);
    ASSERT_EQ(::chmod(backend_.c_str(), 0755), 0);
    fs::remove(installation_file());
    c.arrange();
    const bool there_before = fs::exists(c.install_folder);
    write_manifest(R"({"files": [{"source": "payload", "destination": ")" + c.destination + R"("}]})");

    std::string refusal;
    const bool installed = make_installer()->install_depot(depot(), {{"{dest}", c.install_folder.string()}},
                                                           {}, true, nullptr, &refusal);
    EXPECT_EQ(installed, c.refused_at.empty());
    if (installed) {
      EXPECT_EQ(root_.read_file(fs::relative(c.install_folder / "payload/keep.txt", root_.path())), "kept");
      continue;
    }
    const std::string named = "'" + c.install_folder.string() + "'";
    EXPECT_EQ(refusal, "file payload: its destination " + named +
                           (c.refused_at == c.install_folder
                                ? " is "
                                : " is reached through '" + c.refused_at.string() + "', which is ") +
                           c.reason);
    EXPECT_FALSE(fs::exists(c.install_folder / "payload"));
    EXPECT_EQ(fs::exists(c.install_folder), there_before);
    EXPECT_FALSE(fs::exists(installation_file()));
  }
}

// A refusal found after the files step takes back what the step made, through the folders it
// judged and without following a link. Here a folder the step made is replaced by a link to a
// folder of root's while a first launchable runs, and the second launchable, whose package now
// lies outside its placeholder's folder, refuses the install: the link's target keeps its file.
TEST_F(DepotFileInstallationTest, TakingBackAnInstallFollowsNoLinkThatReplacedAFolderItMade) {
  root_.install_tool(fs::path(norv::paths::system_dir()) / "msiexec.exe");
  depot_file("payload/keep.txt", "installed");
  depot_file("first.msi", "package");
  const fs::path victim = root_.write_file("ProgramData/Victim/keep.txt", "root's own");
  const fs::path made = fs::path(backend_) / "payload";
  // The first package runs until the test sets its event.
  const win::HANDLE release = win::CreateEventW(nullptr, win::FALSE, win::FALSE, L"norv-take-back");
  ASSERT_NE(release, nullptr);
  root_.script("msiexec.exe",
               {{"cases",
                 {{{"argsContain", "first.msi"},
                   {"effects", {{{"wait_event", {{"name", "norv-take-back"}, {"timeoutMs", 60000}}}}}}}}}});
  write_manifest(R"({"files": [{"source": "payload", "destination": "{backend_root}"}],
    "launchables": [
      {"conditionalMask": "UNCONDITIONAL",
       "command": {"executable": "{system_dir}\\msiexec.exe", "isSystem": true, "arguments": ["/i", "{depot}\\first.msi"]}},
      {"conditionalMask": "UNCONDITIONAL",
       "command": {"executable": "{system_dir}\\msiexec.exe", "isSystem": true,
                   "arguments": ["/i", "{backend_root}\\payload\\keep.txt"]}}]})");

  bool installed = true;
  std::string refusal;
  auto object = make_installer();
  std::thread install([&] { installed = object->install_depot(depot(), {}, {}, false, nullptr, &refusal); });
  const bool running = testing_support::WaitUntil([&] { return !root_.journal("msiexec.exe").empty(); });
  if (running) {
    fs::rename(made, fs::path(backend_) / "payload.aside");
    fs::create_directory_symlink(victim.parent_path(), made);
  }
  win::SetEvent(release);
  install.join();
  win::CloseHandle(release);
  ASSERT_TRUE(running);

  EXPECT_FALSE(installed);
  EXPECT_NE(refusal.find("leaves the folder of its placeholder"), std::string::npos) << refusal;
  ASSERT_TRUE(fs::is_regular_file(victim)) << "the link's target lost its file";
  EXPECT_EQ(root_.read_file(fs::relative(victim, root_.path())), "root's own");
  EXPECT_TRUE(fs::is_symlink(made));
  EXPECT_FALSE(fs::exists(installation_file()));
}

// Taking back removes a file or folder only while its name still holds what the step made, reached
// through the folders the step used: a file replaced by another stays, a folder holding another's
// file stays with it, and a made folder replaced by a link leaves the link and its target alone.
TEST_F(DepotFileInstallationTest, TakingBackRemovesOnlyWhatTheStepMade) {
  depot_file("payload/keep.txt", "installed");
  depot_file("payload/sub/deep.txt", "installed");
  const fs::path payload = fs::path(backend_) / "payload";
  const fs::path elsewhere = root_ / "ProgramData/Elsewhere";
  const struct {
    const char* what;
    std::function<void()> change;  // what happens between the step and the taking back
    std::vector<fs::path> left;    // what is still there afterwards, below the product folder
    std::vector<fs::path> gone;
  } cases[] = {
      {"nothing changed", [] {}, {}, {payload}},
      {"a file the step made was replaced by another",
       [&] {
         root_.write_file(fs::relative(payload / "another.txt", root_.path()), "another");
         fs::rename(payload / "another.txt", payload / "keep.txt");
       },
       {payload / "keep.txt"},
       {payload / "sub"}},
      {"another file was put in a folder the step made",
       [&] { root_.write_file(fs::relative(payload / "sub/theirs.txt", root_.path()), "another"); },
       {payload / "sub/theirs.txt"},
       {payload / "keep.txt", payload / "sub/deep.txt"}},
      {"a folder the step made was replaced by a link",
       [&] {
         fs::rename(payload / "sub", payload / "sub.aside");
         fs::create_directory_symlink(elsewhere, payload / "sub");
       },
       {payload / "sub", payload / "sub.aside/deep.txt"},
       {payload / "keep.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(payload);
    fs::remove_all(elsewhere);
    root_.write_file(fs::relative(elsewhere / "deep.txt", root_.path()), "root's own");
    auto object = make_installer();
    const auto result = installer_test_access::install_depot_files(
        *object, depot(), section(R"({"files": [{"source": "payload", "destination": "{backend_root}"}]})"),
        build_install_tag_map({}), {});
    ASSERT_TRUE(fs::exists(payload / "sub/deep.txt"));
    c.change();
    result.made.take_back();
    for (const auto& path : c.left) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_TRUE(fs::is_directory(backend_));
    EXPECT_EQ(root_.read_file(fs::relative(elsewhere / "deep.txt", root_.path())), "root's own");
  }
}

}  // namespace
}  // namespace norv::installer::test
