// scripts/demo through its own entry, run by bash as a reader runs it (as root in CI) on this
// build's programs, with its root below the test's folder and up to the point a case needs
// (NORV_DEMO_STOP_AFTER=service: once its root is laid out and the updater service serves).
//
// The demo root lives in /tmp, where any account may make a folder at its name after a reboot or a
// cleaner: what stands there before the run is another account's to choose, process ids included.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripts/session_locales.h"
#include "testing/forked_child.h"
#include "testing/script_process.h"
#include "testing/temp_system_root.h"

namespace demo_script_testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr uid_t kNobody = 65534;
// A demo run up to its service, on a sanitizer build of a busy two-core machine.
constexpr seconds kDemoStart{150};
constexpr const char* kServing = "serving the pipe norrvale_velan_updater as process ";

class DemoScriptTest : public testing_support::SystemRootTest {
 protected:
  // The demo on this build (nothing built), its root at `demo_root`.
  std::unique_ptr<testing_support::ScriptProcess> start_demo(const fs::path& demo_root,
                                                             bool stop_after_service) {
    return start_demo(demo_root.string(), stop_after_service);
  }
  // The same with NORV_DEMO_ROOT spelt as `spelt`, on the programs in `build_folder`.
  std::unique_ptr<testing_support::ScriptProcess> start_demo(
      const std::string& spelt, bool stop_after_service,
      const std::string& build_folder = NORV_BUILD_FOLDER) {
    return start_demo_until(spelt, stop_after_service ? "service" : "", build_folder);
  }
  // The demo up to `stop_after` (NORV_DEMO_STOP_AFTER; to its end when empty).
  std::unique_ptr<testing_support::ScriptProcess> start_demo_until(
      const std::string& spelt, const std::string& stop_after,
      const std::string& build_folder = NORV_BUILD_FOLDER) {
    std::map<std::string, std::string> environment{
        {"NORV_DEMO_ROOT", spelt}, {"NORV_BUILD_DIR", build_folder}, {"NORV_DEMO_NO_BUILD", "1"}};
    if (!stop_after.empty()) environment["NORV_DEMO_STOP_AFTER"] = stop_after;
    return std::make_unique<testing_support::ScriptProcess>(
        std::vector<std::string>{"/bin/bash", NORV_DEMO_SCRIPT}, environment, root_.path());
  }
};

// A process that lives until the test ends it (however the test ends): a stand-in for any
// process of the machine.
std::unique_ptr<testing_support::forked_child> start_live_process() {
  return std::make_unique<testing_support::forked_child>([]() -> int {
    for (;;) ::pause();
  });
}

// A folder made as the case says: `owner`'s, with `mode`.
void make_folder(const fs::path& folder, mode_t mode, uid_t owner) {
  fs::create_directory(folder);
  EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
  EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
}

// Before the demo removes the old root, it reads nothing in it: a process id that another account
// put where the demo once kept its service's id names a process the demo leaves alone, and the
// demo goes on to make and use a root of its own.
TEST_F(DemoScriptTest, AProcessIdInARootAnotherAccountCouldMakeIsNeverSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  const struct {
    const char* what;
    mode_t root_mode;
    uid_t root_owner;
    uid_t own_owner;  // of .demo and the file in it
  } cases[] = {
      {"a root another account made", 0755, kNobody, kNobody},
      {"another account's .demo in a root of root's", 0755, 0, kNobody},
      {"a root every account may write", 0777, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path demo_root = root_ / ("demo-" + std::to_string(++n));
    const auto live = start_live_process();
    ASSERT_GT(live->pid(), 0);
    make_folder(demo_root, c.root_mode, c.root_owner);
    make_folder(demo_root / ".demo", 0755, c.own_owner);
    std::ofstream(demo_root / ".demo/service.pid") << live->pid() << "\n";
    ASSERT_EQ(::chown((demo_root / ".demo/service.pid").c_str(), c.own_owner, c.own_owner), 0);

    {
      const auto demo = start_demo(demo_root, true);
      EXPECT_EQ(demo->wait_for_exit(kDemoStart), 0) << demo->output();
      EXPECT_NE(demo->output().find(kServing), std::string::npos) << demo->output();
    }
    EXPECT_FALSE(live->wait_for_end(std::chrono::milliseconds(0)))
        << "the demo signalled a process another account named";
    struct stat made {};
    ASSERT_EQ(::lstat(demo_root.c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, ::geteuid()) << "the demo's own root stands there now";
    EXPECT_EQ(made.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(demo_root / ".demo/service.pid"));
  }
}

// Another account may put a link at the demo root's name, pointing to a folder of root's elsewhere.
// However the caller spells the name (shell completion adds a slash to a folder), the demo removes
// the link itself, never what it points to, and makes its own root there; a name that climbs is
// refused before anything is removed.
TEST_F(DemoScriptTest, ALinkAtTheRootsNameIsRemovedAsALinkHoweverTheNameIsSpelt) {
  const struct {
    const char* what;
    const char* suffix;  // after the root's plain name
    bool refused;
  } cases[] = {
      {"the plain name", "", false},
      {"a trailing slash", "/", false},
      {"two trailing slashes", "//", false},
      {"a name that climbs back to itself", "/../demo-4", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path demo_root = root_ / ("demo-" + std::to_string(++n));
    const fs::path elsewhere = root_ / ("roots-folder-" + std::to_string(n));
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / "kept") << "root's\n";
    fs::create_directory_symlink(elsewhere, demo_root);
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(demo_root.c_str(), kNobody, kNobody), 0);
    }

    const auto demo = start_demo(demo_root.string() + c.suffix, true);
    const int status = demo->wait_for_exit(kDemoStart);
    EXPECT_TRUE(fs::exists(elsewhere / "kept")) << "the demo followed the link: " << demo->output();
    if (c.refused) {
      EXPECT_EQ(status, 2) << demo->output();
      EXPECT_NE(demo->output().find("NORV_DEMO_ROOT must be a plain path"), std::string::npos)
          << demo->output();
      EXPECT_TRUE(fs::is_symlink(demo_root)) << "nothing is removed for a refused name";
      continue;
    }
    EXPECT_EQ(status, 0) << demo->output();
    EXPECT_NE(demo->output().find("demo root: " + demo_root.string() + "\n"), std::string::npos)
        << demo->output();
    struct stat made {};
    ASSERT_EQ(::lstat(demo_root.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode)) << "the demo's own root stands there now";
    EXPECT_EQ(made.st_uid, ::geteuid());
  }
}

// The folder the demo removes and makes its root in is judged first, as every program judges the
// way to its root: a folder another account owns, or a link it put on the way, would have root
// remove root's own files through that link, or another account's files, and make its root where
// that account can rename it. Such a name is refused with the programs' line before anything is
// removed or made; a root in a sticky folder (as in /tmp) and missing folders above a root in a
// folder of root's keep working.
TEST_F(DemoScriptTest, TheFolderAboveTheRootIsJudgedBeforeAnythingIsRemovedOrMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  const struct {
    const char* what;
    const char* root;      // below the case's folder, which holds the layout below
    const char* at_fault;  // below the case's folder, "" when the root is used
    const char* reason;    // the programs' reason, or the start of another refusal's line
    const char* kept;      // below the case's folder: what a refusal leaves there
  } cases[] = {
      {"a link of another account's in its own folder, to a folder of root's", "theirs/to-roots/demo",
       "theirs", "owned by another account", "roots/demo/kept"},
      {"a link of another account's in a sticky folder every account may write", "sticky/to-roots/demo",
       "sticky/to-roots", "a link another account owns", "roots/demo/kept"},
      {"the root in another account's folder", "theirs/demo", "theirs", "owned by another account",
       "theirs/demo/theirs"},
      {"a missing folder in another account's folder", "theirs/missing/demo", "theirs",
       "owned by another account", "theirs/demo/theirs"},
      {"a name the programs refuse", "roots/demo with a blank", "", "must not contain a blank",
       "roots/demo with a blank/kept"},
      {"another account's old root in a sticky folder, as in /tmp", "sticky/demo", "", nullptr, nullptr},
      {"missing folders above the root in a folder of root's", "roots/made/here/demo", "", nullptr, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path place = root_ / ("case-" + std::to_string(++n));
    make_folder(place, 0755, 0);
    make_folder(place / "roots", 0755, 0);
    make_folder(place / "roots/demo", 0755, 0);
    std::ofstream(place / "roots/demo/kept") << "root's\n";
    make_folder(place / "roots/demo with a blank", 0755, 0);
    std::ofstream(place / "roots/demo with a blank/kept") << "root's\n";
    make_folder(place / "sticky", 01777, 0);
    make_folder(place / "sticky/demo", 0755, kNobody);
    make_folder(place / "theirs", 0755, kNobody);
    make_folder(place / "theirs/demo", 0755, kNobody);
    std::ofstream(place / "theirs/demo/theirs") << "another account's\n";
    ASSERT_EQ(::chown((place / "theirs/demo/theirs").c_str(), kNobody, kNobody), 0);
    for (const char* folder : {"theirs", "sticky"}) {
      fs::create_directory_symlink(place / "roots", place / folder / "to-roots");
      ASSERT_EQ(::lchown((place / folder / "to-roots").c_str(), kNobody, kNobody), 0);
    }
    const fs::path demo_root = place / c.root;

    const auto demo = start_demo(demo_root, true);
    const int status = demo->wait_for_exit(kDemoStart);
    if (c.reason == nullptr) {
      EXPECT_EQ(status, 0) << demo->output();
      EXPECT_NE(demo->output().find(kServing), std::string::npos) << demo->output();
      struct stat made {};
      for (fs::path folder = demo_root; folder != place; folder = folder.parent_path()) {
        ASSERT_EQ(::lstat(folder.c_str(), &made), 0) << folder;
        EXPECT_TRUE(S_ISDIR(made.st_mode)) << folder;
        if (folder.parent_path() == place) break;  // the case's own folders
        EXPECT_EQ(made.st_uid, ::geteuid()) << folder;
        EXPECT_EQ(made.st_mode & 07777, 0755u) << folder;
      }
      continue;
    }
    EXPECT_EQ(status, 1) << demo->output();
    const std::string refusal = *c.at_fault == '\0'
                                    ? std::string(c.reason)
                                    : "standin-root: the system root \"" + demo_root.string() +
                                          "\" cannot be used: \"" + (place / c.at_fault).string() + "\" is " +
                                          c.reason + "\n";
    EXPECT_NE(demo->output().find(refusal), std::string::npos) << demo->output();
    EXPECT_TRUE(fs::exists(place / c.kept)) << "the demo removed " << c.kept << " before it judged the name";
    EXPECT_FALSE(fs::exists(place / "theirs/missing")) << "the demo made a folder in another account's";
    struct stat theirs {};
    ASSERT_EQ(::lstat((place / "theirs/demo").c_str(), &theirs), 0);
    EXPECT_EQ(theirs.st_uid, kNobody) << "the demo made its root in another account's folder";
  }
}

// Run on what is already built (NORV_DEMO_NO_BUILD=1), the demo still judges the build's programs
// and libraries before it runs any of them as root: a build folder another account could have put a
// program of its own into is refused with the build scripts' line, and nothing in it runs.
TEST_F(DemoScriptTest, ABuildFolderAnotherAccountCouldChangeIsRefusedBeforeAnythingRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const struct {
    const char* what;
    const char* at_fault;  // below the build folder
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"another account's program", "bin/standin-root", 0755, kNobody},
      {"a library folder every account may write", "lib", 0777, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path place = root_ / ("case-" + std::to_string(++n));
    const fs::path build = place / "build";
    const fs::path ran = place / "ran";
    make_folder(place, 0755, 0);
    make_folder(build, 0755, 0);
    make_folder(build / "bin", 0755, 0);
    make_folder(build / "lib", 0755, 0);
    for (const char* program : {"standin-root", "demo-machine"}) {
      std::ofstream(build / "bin" / program) << "#!/bin/sh\ntouch " << ran.string() << "\n";
      fs::permissions(build / "bin" / program, fs::perms(0755));
    }
    ASSERT_EQ(::chmod((build / c.at_fault).c_str(), c.mode), 0);
    ASSERT_EQ(::chown((build / c.at_fault).c_str(), c.owner, c.owner), 0);

    const auto demo = start_demo((place / "demo").string(), true, build.string());
    EXPECT_EQ(demo->wait_for_exit(kDemoStart), 1) << demo->output();
    EXPECT_NE(demo->output().find("the build folder " + build.string() + "/" +
                                  fs::path(c.at_fault).begin()->string() + " cannot be used: "),
              std::string::npos)
        << demo->output();
    EXPECT_FALSE(fs::exists(ran)) << "a program of the refused build folder ran";
    EXPECT_FALSE(fs::exists(place / "demo"));
  }
}

// A build folder's name that the build reads otherwise is refused with the build scripts' one line
// also when nothing is built there, where the demo said "nothing is built in" the name, its newline
// splitting that line. Nothing runs of the folder of the name without the newline.
TEST_F(DemoScriptTest, ABuildFolderNameTheBuildReadsOtherwiseIsRefusedWhenNothingIsBuiltThere) {
  const fs::path place = root_ / "case";
  const fs::path build = place / "build";
  const fs::path ran = place / "ran";
  fs::create_directories(build / "bin");
  fs::create_directories(build / "lib");
  for (const char* program : {"standin-root", "demo-machine"}) {
    std::ofstream(build / "bin" / program) << "#!/bin/sh\ntouch " << ran.string() << "\n";
    fs::permissions(build / "bin" / program, fs::perms(0755));
  }

  const auto demo = start_demo((place / "demo").string(), true, build.string() + "\n");
  EXPECT_EQ(demo->wait_for_exit(kDemoStart), 1) << demo->output();
  EXPECT_EQ(demo->output(),
            "the build folder " + build.string() +
                "\\x0a/bin cannot be used: its name holds a control character (0x0a), which cmake "
                "and ninja may read as a line's end or a blank; name a folder without one\n");
  EXPECT_FALSE(fs::exists(ran)) << "a program of the folder of another name ran";
  EXPECT_FALSE(fs::exists(place / "demo"));
}

// The same judgement in a session of any locale. In BIG5 (or GBK, or EUC-JP), bash once split a
// path wrongly after a byte above 0x7f followed by the byte of "\" (BIG5's character b3 5c, say):
// the demo judged, and made, a folder of another name in place of another account's folder on the
// way, and then ran that account's program. Such a name is refused whole, as cmake would read that
// byte as "/"; nothing in it runs and nothing is made beside it.
TEST_F(DemoScriptTest, ABuildFolderInAnotherAccountsFolderIsRefusedInEveryLocale) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  int n = 0;
  for (const auto& session : script_testing::locale_sessions(root_ / "locales")) {
    SCOPED_TRACE(session.what);
    const fs::path place = root_ / ("case-" + std::to_string(++n));
    const fs::path sticky = place / "sticky";
    const fs::path theirs = sticky / "\xb3\x5c";
    const fs::path build = theirs / "build";
    const fs::path ran = place / "ran";
    make_folder(place, 0755, 0);
    make_folder(sticky, 01777, 0);
    make_folder(theirs, 0755, kNobody);
    make_folder(build, 0755, kNobody);
    make_folder(build / "bin", 0755, kNobody);
    make_folder(build / "lib", 0755, kNobody);
    for (const char* program : {"standin-root", "demo-machine"}) {
      std::ofstream(build / "bin" / program) << "#!/bin/sh\ntouch " << ran.string() << "\n";
      fs::permissions(build / "bin" / program, fs::perms(0755));
      ASSERT_EQ(::chown((build / "bin" / program).c_str(), kNobody, kNobody), 0);
    }

    std::map<std::string, std::string> environment = session.environment;
    environment.insert({{"NORV_DEMO_ROOT", (place / "demo").string()},
                        {"NORV_BUILD_DIR", build.string()},
                        {"NORV_DEMO_NO_BUILD", "1"},
                        {"NORV_DEMO_STOP_AFTER", "service"}});
    testing_support::ScriptProcess demo({"/bin/bash", NORV_DEMO_SCRIPT}, environment, root_.path());
    EXPECT_EQ(demo.wait_for_exit(kDemoStart), 1) << demo.output();
    EXPECT_EQ(demo.output().rfind("the build folder " + build.string() + "/bin cannot be used: ", 0), 0u)
        << demo.output();
    EXPECT_FALSE(fs::exists(ran)) << "a program of the refused build folder ran";
    EXPECT_FALSE(fs::exists(place / "demo"));
    std::vector<fs::path> in_sticky;
    for (const auto& entry : fs::directory_iterator(sticky)) in_sticky.push_back(entry.path());
    EXPECT_EQ(in_sticky, std::vector<fs::path>{theirs}) << "made beside another account's folder";
  }
}

// The updater service the demo starts needs no process id kept anywhere: it ends with the demo,
// whether the demo ends by itself or is killed (SIGKILL: no trap runs).
TEST_F(DemoScriptTest, TheUpdaterServiceEndsWithTheDemoHoweverTheDemoEnds) {
  const struct {
    const char* what;
    bool stop_after_service;  // else killed once the service serves
  } cases[] = {
      {"the demo ends by itself", true},
      {"the demo is killed", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto demo = start_demo(root_ / ("demo-" + std::to_string(++n)), c.stop_after_service);
    const auto serving = demo->wait_for_line(kServing, kDemoStart);
    ASSERT_TRUE(serving) << demo->output();
    const pid_t service = static_cast<pid_t>(
        std::atol(serving->substr(serving->find(kServing) + std::strlen(kServing)).c_str()));
    ASSERT_GT(service, 0) << *serving;
    if (c.stop_after_service) {
      EXPECT_EQ(demo->wait_for_exit(kDemoStart), 0) << demo->output();
    } else {
      ASSERT_EQ(::kill(demo->pid(), SIGKILL), 0);
      EXPECT_EQ(demo->wait_for_exit(kDemoStart), -1);
    }
    // This process reaps what the demo leaves: the service, once the demo has ended.
    EXPECT_TRUE(testing_support::wait_for_end(service, std::chrono::seconds(20)))
        << "the service outlived the demo";
  }
}

// The demo's story up to its upgrade: its installs put the plug-ins in place, after them the query
// of upgrades finds none needed (the demo's comment says so) and the upgrade changes nothing. Its
// payload is of one version throughout: a Lightroom plug-in of another version than
// PlugInVersion.ini announces would count as needing an upgrade for ever, and every upgrade would
// copy it again.
TEST_F(DemoScriptTest, AfterItsInstallsTheDemoFindsNothingToUpgrade) {
  // Eight runs of the program on a sanitizer build of a busy two-core machine.
  constexpr seconds kUpToTheUpgrade{280};
  const auto demo = start_demo_until((root_ / "demo").string(), "upgrade");
  ASSERT_EQ(demo->wait_for_exit(kUpToTheUpgrade), 0) << demo->output();
  const std::string& output = demo->output();
  // The lines that a run of the program printed, from its heading ("-- <n>. as <account>: quillet2
  // <switch>") up to the next heading.
  const auto run = [&output](const std::string& heading) {
    const std::size_t start = output.find(heading + "\n");
    EXPECT_NE(start, std::string::npos) << heading << " is not in:\n" << output;
    if (start == std::string::npos) return std::string();
    const std::size_t end = output.find("\n-- ", start);
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  const auto holds = [](const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
  };

  const std::string lightroom = run("-- 3. as alice: quillet2 /i d53155da84dfb749");
  EXPECT_TRUE(holds(lightroom,
                    "file added: Program Files/Adobe/Adobe Lightroom Classic/Modules/"
                    "NorvCorvidaPlusLrC.lrplugin/Info.lua"))
      << lightroom;
  const std::string installed = run("-- 6. as alice: quillet2 /q");
  EXPECT_TRUE(holds(installed, "exit status 26, result 0x0000001A"))
      << "the Lightroom plug-in, the CEP extension and the Excel add-in are installed: " << installed;
  const std::string query = run("-- 7. as alice: quillet2 /qnu");
  EXPECT_TRUE(holds(query, "exit status 0, result 0x00000000")) << query;
  const std::string upgrade = run("-- 8. as alice: quillet2 /p");
  EXPECT_TRUE(holds(upgrade, "exit status 5, result 0x00000105")) << upgrade;
  EXPECT_FALSE(holds(upgrade, "file added") || holds(upgrade, "file removed")) << upgrade;
}

}  // namespace
}  // namespace demo_script_testing
