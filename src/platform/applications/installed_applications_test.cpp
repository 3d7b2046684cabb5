/*
 * Runs the whole scan for installed applications on a temporary system root and compares both the
 * returned set and the log lines. The fixture lays out the same links, executables and one package
 * before each test, so the tests differ just in the stop callback they pass and in the COM state
 * of the calling thread. Expected paths go through id(), which lower-cases the full path as the
 * scan does, so the sets match whatever capitals the files on disk have.
 */
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/applications/application_path.h"
#include "platform/applications/installed_root_test_support.h"
#include "platform/applications/scan_steps.h"
#include "win/com.h"

namespace {

using namespace installed_root;
namespace app = norv::util::application;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// An entry added to SetUp usually needs a matching change in the expected set or in the log
// checks, since the first test compares the complete result.
class InstalledApplications : public InstalledRoot {
 protected:
  void SetUp() override {
    // Two links (desktop and Start menu) to one executable, and one in Windows form.
    exe("Program Files/Norrvale/App.exe");
    // This target is a native path and the next one Windows text in mixed case. Both must fold to
    // the same identifier, so the set holds one entry for two links.
    link(kDesktop + "/App.lnk", in_root("Program Files/Norrvale/App.exe"));
    link(kPrograms + "/Norrvale App.lnk", "C:\\program files\\NORRVALE\\app.exe");
    // Zoom's own folder under Programs: only its "Zoom.lnk" is read.
    exe("Program Files/Zoom/bin/Zoom.exe");
    link(kPrograms + "/Zoom/Zoom.lnk", "C:\\Program Files\\Zoom\\bin\\Zoom.exe");
    link(kPrograms + "/Zoom/Uninstall.lnk", "C:\\Program Files\\Zoom\\bin\\Zoom.exe");
    // Other sub-folders are not scanned, but the maker's and "Accessories" of the common programs are.
    exe("Program Files/Games/Game.exe");
    link(kPrograms + "/Games/Game.lnk", "C:\\Program Files\\Games\\Game.exe");
    // The capital extension is deliberate: a target is lower-cased before its extension is
    // compared, so Tool.EXE counts as an .exe.
    exe("Program Files/Tools/Tool.EXE");
    link(kCommonPrograms + "/Norrvale/Tool.lnk", "C:\\Program Files\\Tools\\Tool.EXE");
    exe("Windows/System32/notepad.exe");
    link(kCommonPrograms + "/Accessories/Notepad.lnk", "%windir%\\x.exe");  // not expanded: missing
    link(kCommonPrograms + "/Accessories/Notes.lnk", "C:\\Windows\\System32\\notepad.exe");
    exe("Program Files/Pinned/Pinned.exe");
    link(kTaskBar + "/Pinned.lnk", "C:\\Program Files\\Pinned\\Pinned.exe");
    exe("Program Files/Short/Short.exe");
    link(kShortcuts + "/Short.lnk", "C:\\Program Files\\Short\\Short.exe");
    // The system applications' browser is taken without a link or an existence test.
    exe(kSystemApps + "/Microsoft.MicrosoftEdge_8wekyb3d8bbwe/MicrosoftEdge.exe");
    // Must stay out of the result, because its folder name lacks "Microsoft.MicrosoftEdge_".
    exe(kSystemApps + "/Microsoft.Windows.Search_cw5n1h2txyewy/SearchApp.exe");
    // Links that are skipped, each with its own line.
    link(kPublicDesktop + "/Gone.lnk", "C:\\Program Files\\Gone\\Gone.exe");
    // run.BAT is never created. The extension is tested before existence, so the log names the
    // wrong extension and not a missing path.
    link(kDesktop + "/Script.lnk", "C:\\Program Files\\Norrvale\\run.BAT");
    root_.write_file(kDesktop + "/readme.txt", "not a link");
    // The target is valid and already found through App.lnk, so the set cannot show that this link
    // was skipped; only its debug line can.
    link(kDesktop + "/UPPER.LNK", "C:\\Program Files\\Norrvale\\App.exe");
    root_.write_file(kDesktop + "/broken.lnk", "garbage");
    // One packaged application.
    package("Norrvale.Photos", "Program Files/WindowsApps/Photos", {{"Photos.exe", "Photos", ""}},
            {"Photos"});
  }

  // Holds exactly one element, which lets the thread test dereference begin().
  std::set<std::string> packaged() const { return {id("Program Files/WindowsApps/Photos/Photos.exe")}; }
};

// Compares the whole set, so an unexpected extra application fails the test as surely as a missing
// one.
TEST_F(InstalledApplications, LinksOfEveryScannedFolderAndPackagesGiveOneOrderedSet) {
  const std::set<std::string> found =
      app::application_path::instance().get_installed_applications([] { return false; });

  std::set<std::string> expected = {
      id("Program Files/Norrvale/App.exe"),
      id("Program Files/Zoom/bin/Zoom.exe"),
      id("Program Files/Tools/Tool.EXE"),
      id("Windows/System32/notepad.exe"),
      id("Program Files/Pinned/Pinned.exe"),
      id("Program Files/Short/Short.exe"),
      id(kSystemApps + "/Microsoft.MicrosoftEdge_8wekyb3d8bbwe/MicrosoftEdge.exe"),
  };
  expected.merge(packaged());
  EXPECT_EQ(found, expected);

  // Link paths are logged with their capitals as written, while targets are logged lower-cased;
  // hence in_root() for the former and id() for the latter below.
  const std::string desktop = in_root(kDesktop);
  EXPECT_TRUE(log_.contains(warn, "Path does not exist: " + id("Program Files/Gone/Gone.exe")));
  EXPECT_TRUE(log_.contains(warn, "Incorrect path extension for " + desktop +
                                      "/Script.lnk: " + id("Program Files/Norrvale/run.BAT")));
  EXPECT_TRUE(log_.contains(debug, "Skipping non-link file: " + desktop + "/readme.txt"));
  EXPECT_TRUE(log_.contains(debug, "Skipping non-link file: " + desktop + "/UPPER.LNK"));
  EXPECT_TRUE(log_.contains(warn, "Load file failed for " + desktop + "/broken.lnk: 0x0000000d"));
  EXPECT_TRUE(log_.contains(debug, "Found Zoom candidate: " + in_root(kPrograms + "/Zoom/Zoom.lnk") + "\n"));
  EXPECT_TRUE(log_.contains(info, "Adding application path: " + id("Program Files/Norrvale/App.exe")));
  for (const auto& path : expected)
    EXPECT_TRUE(log_.contains(info, "-- found application: " + path + "\n")) << path;
  // Game.exe exists and its link is good, so the absence of any line about it shows that the
  // folder was never entered.
  EXPECT_TRUE(log_.matching("Game.lnk").empty()) << "sub-folders are not scanned";
  EXPECT_TRUE(log_.matching("Uninstall.lnk").empty()) << "only Zoom.lnk of the Zoom folder";
}

// A true answer ends the current folder only, so the callback is asked again at the next one.
TEST_F(InstalledApplications, AStopAnswerMovesOnToTheNextFolder) {
  int asked = 0;
  const auto found = app::application_path::instance().get_installed_applications([&] {
    ++asked;
    return true;
  });
  EXPECT_EQ(found, packaged()) << "no link is read, the packaged scan still runs";
  // Asked once before the first entry of each folder that has entries.
  const std::string folders[] = {kDesktop,
                                 kPublicDesktop,
                                 kPrograms,
                                 kCommonPrograms,
                                 kCommonPrograms + "/Norrvale",
                                 kCommonPrograms + "/Accessories",
                                 kTaskBar,
                                 kShortcuts,
                                 kSystemApps};
  // SetUp puts at least one entry into each of the nine folders, so nine questions are expected. A
  // folder left empty would never ask, and the count would drop to eight.
  EXPECT_EQ(asked, static_cast<int>(std::size(folders)));
  EXPECT_EQ(app::collect_link_folders().size(), std::size(folders));

  // An empty function throws when it is called for the first directory entry, and the scan lets
  // the exception through to its caller.
  EXPECT_THROW(app::application_path::instance().get_installed_applications(nullptr), std::bad_function_call);
}

// Failure of the packaged half must not cost the caller the applications already found through
// links.
TEST_F(InstalledApplications, AThreadInAnotherApartmentGetsNoPackagedResults) {
  std::set<std::string> found;
  std::thread([&] {
    // A thread of its own keeps this apartment choice away from the test thread, whose COM state
    // the other tests use. A failed assertion here leaves only the lambda, and the checks after
    // the join still run.
    ASSERT_EQ(win::CoInitialize(nullptr), win::S_OK);  // single-threaded: the runtime cannot join it
    found = app::application_path::instance().get_installed_applications([] { return false; });
    win::CoUninitialize();
  }).join();
  // Reading the set is sound here because join() has already ended the thread that wrote it.
  EXPECT_TRUE(found.count(id("Program Files/Norrvale/App.exe")));
  EXPECT_FALSE(found.count(*packaged().begin()));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to initialize Windows Runtime: 0x80010106."));
}

}  // namespace
