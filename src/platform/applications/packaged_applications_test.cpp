/*
 * Sets up packages through the fixture, runs the scan over them and checks three things it leaves
 * behind: the identifiers in the returned set, the records in the process-wide registry, and the
 * log text. The order matters: files and packages come first, then scan(), and record() last,
 * because the registry is filled by the scan. The final test needs no packages and calls
 * find_scaled_logo directly on prepared folders.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/applications/installed_root_test_support.h"
#include "platform/applications/uwp_application_path.h"

namespace {

using namespace installed_root;
namespace uwp = norv::util::application::uwp;
using spdlog::level::debug;

// The registry read by record() is a process-wide static that is never cleared, so entries from
// one test remain for later ones in the same process. Expecting "(none)" holds only for an
// executable that no earlier scan recorded under the same path.
class PackagedApplications : public InstalledRoot {
 protected:
  // Each call starts with an empty set, so the result shows one scan alone, whereas the registry
  // accumulates over all of them.
  std::set<std::string> scan() {
    std::set<std::string> apps;
    uwp::application_path::add_uwp_apps(apps);
    return apps;
  }
  // The registry's record of a packaged executable below the root ("(none)" when unknown).
  std::string record(const std::string& relative) {
    // The returned copy is kept in a local so that the iterator from find stays valid while the
    // record is read.
    const auto apps = uwp::application_path::get_uwp_apps();
    const auto found = apps.find(id(relative));
    return found == apps.end() ? "(none)" : found->second.display_name + " | " + found->second.logo;
  }
};

TEST_F(PackagedApplications, ManifestApplicationsPairWithAppListEntries) {
  root_.write_file("Apps/Photos/Assets/Logo.scale-100.png", "100");
  root_.write_file("Apps/Photos/Assets/Logo.scale-200.png", "200");
  root_.write_file("Apps/Suite/Assets/Writer.png", "writer");
  // One application and one entry pair whatever their names.
  package("Norrvale.Photos", "Apps/Photos", {{"Photos.exe", "ms-resource:AppName", "Assets\\Logo.png"}},
          {"Photos"});
  // Three applications and two entries pair by name, in the entries' order.
  package("Norrvale.Suite", "Apps/Suite",
          {{"Writer\\Writer.exe", "Suite Writer", "Assets\\Writer.png"},
           {"Sheets.exe", "Suite Sheets", ""},
           {"Slides.exe", "Suite Slides", ""}},
          {"Slides", "Writer"});
  // With differing counts, indirect display names contain no plain name: nothing is added.
  package("Norrvale.Indirect", "Apps/Indirect",
          {{"A.exe", "ms-resource:Name0", ""}, {"B.exe", "ms-resource:Name1", ""}, {"C.exe", "ms-resource:Name2", ""}},
          {"Alpha", "Beta"});
  // A framework package adds nothing.
  package("Norrvale.Framework", "Apps/Framework", {}, {}, false);

  // Sheets.exe is absent because no entry name occurs in "Suite Sheets". "Slides" passes over
  // records 0 and 1 and takes record 2, then "Writer" takes record 0.
  const std::set<std::string> expected = {id("Apps/Photos/Photos.exe"), id("Apps/Suite/Slides.exe"),
                                          id("Apps/Suite/Writer/Writer.exe")};
  EXPECT_EQ(scan(), expected);
  // The recorded name is the app-list entry's "Photos", not the manifest's "ms-resource:AppName".
  EXPECT_EQ(record("Apps/Photos/Photos.exe"), "Photos | " + in_root("Apps/Photos/Assets/Logo.scale-200.png"));
  EXPECT_EQ(record("Apps/Suite/Slides.exe"), "Slides | ");
  EXPECT_EQ(record("Apps/Suite/Writer/Writer.exe"), "Writer | " + in_root("Apps/Suite/Assets/Writer.png"));
  EXPECT_EQ(record("Apps/Suite/Sheets.exe"), "(none)");
  // The folder in this message is cut from the first executable's path, ".../Apps/Indirect/A.exe",
  // and so has no trailing slash, unlike the manifest messages.
  EXPECT_TRUE(log_.contains(spdlog::level::warn,
                            "Number of apps in manifest doesn't match with number of display "
                            "names for package " +
                                in_root("Apps/Indirect") + "\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Could not load package image from indirect string.\n"))
      << "the Photos logo exists only in scale variants";
  EXPECT_TRUE(log_.matching("Framework").empty());
}

TEST_F(PackagedApplications, AFrameworkPackageLogsOnlyTheScan) {
  package("Norrvale.Framework", "Apps/Framework", {}, {}, false);
  // With no manifest applications the matching returns before it compares counts or touches the
  // registry, so nothing is logged between the scan's first and last message.
  EXPECT_TRUE(scan().empty());
  const auto records = log_.records();
  // A fatal check, because the next lines index both records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "Start scaning installed UWP applications");
  EXPECT_EQ(records[1].text, "Finished scanning installed UWP apps ");
}

TEST_F(PackagedApplications, ARemovedPackageStaysKnown) {
  package("Norrvale.Photos", "Apps/Photos", {{"Photos.exe", "Photos", ""}}, {"Photos"});
  package("Norrvale.Notes", "Apps/Notes", {{"Notes.exe", "Notes", ""}}, {"Notes"});
  EXPECT_EQ(scan().size(), 2u);
  remove_package("Norrvale.Photos");
  // The second scan fills a new set and no longer meets the removed package. The registry only
  // inserts or overwrites, so the record from the first scan can still be read below.
  EXPECT_EQ(scan(), std::set<std::string>{id("Apps/Notes/Notes.exe")});
  EXPECT_EQ(record("Apps/Photos/Photos.exe"), "Photos | ");
}

TEST_F(PackagedApplications, ManifestProblemsSkipWhatTheyConcern) {
  package("Norrvale.Broken", "Apps/Broken", {}, {"Broken"});
  // Has to follow package(), whose manifest it replaces. The unclosed elements make the parser
  // report an error status.
  root_.write_file("Apps/Broken/appxmanifest.xml", "<Package><Applications>");
  package("Norrvale.Parts", "Apps/Parts",
          {{"", "No executable", ""}, {"Missing.exe", "Missing", "", false}, {"Here.exe", "Here", ""}},
          {"Here"});
  package("Norrvale.None", "Apps/None", {{"None.exe", "None", ""}}, {"None"});
  std::filesystem::remove(root_ / "Apps/None/appxmanifest.xml");

  // Two of the three applications in Parts are dropped while the manifest is read. That leaves one
  // record and one entry, which pair by position.
  EXPECT_EQ(scan(), std::set<std::string>{id("Apps/Parts/Here.exe")});
  const std::string broken = in_root("Apps/Broken") + "/";
  EXPECT_TRUE(
      log_.contains_prefix(debug, "Could not load xml package manifest: " + broken + " with error: "));
  // The prefix check above would accept any number, so this one rules out 0, the parser's success
  // status.
  EXPECT_FALSE(log_.contains(debug, "Could not load xml package manifest: " + broken + " with error: 0\n"));
  // A manifest that is not there gives pugixml's file-not-found status, which is 1, rather than a
  // parse error.
  EXPECT_TRUE(log_.contains(
      debug, "Could not load xml package manifest: " + in_root("Apps/None") + "/ with error: 1\n"));
  EXPECT_TRUE(log_.contains(
      debug, "Could not get app's .exe in xml package manifest: " + in_root("Apps/Parts") + "/\n"));
  EXPECT_TRUE(
      log_.contains(debug, ".exe file not found under package folder: " + in_root("Apps/Parts") + "/\n"));
}

TEST_F(PackagedApplications, ARuntimeErrorEndsTheScanAndAFileSystemErrorOnlyItsPackage) {
  package("Norrvale.First", "Apps/First", {{"First.exe", "First", ""}}, {"First"});
  // The executable cannot be examined (a link to itself): this package is skipped, the scan goes on.
  package("Norrvale.Loop", "Apps/Loop", {{"Loop.exe", "Loop", "", false}}, {"Loop"});
  // The package was set up without its executable file, which leaves the name free for the link.
  std::filesystem::create_symlink("Loop.exe", root_ / "Apps/Loop/Loop.exe");
  package("Norrvale.Second", "Apps/Second", {{"Second.exe", "Second", ""}}, {"Second"});
  // Asking for a missing location is a Windows Runtime error: the scan ends there.
  package_without_location("Norrvale.Gone");
  package("Norrvale.Late", "Apps/Late", {{"Late.exe", "Late", ""}}, {"Late"});

  // Second is found although Loop failed before it, and Late is not, because it follows Gone. This
  // relies on packages being visited in the order they are set up.
  const std::set<std::string> expected = {id("Apps/First/First.exe"), id("Apps/Second/Second.exe")};
  EXPECT_EQ(scan(), expected);
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::warn,
                                   "Skipping package Norrvale.Loop_1.0.0.0_x64__norrvale after a "
                                   "file-system error: "));
  EXPECT_TRUE(log_.contains(debug, "FindPackagesForUser failed, error code: 0x80070002\n: "));
  // The closing message is written after the handler for Runtime errors, so it appears even when
  // the scan ends early.
  EXPECT_TRUE(log_.contains(debug, "Finished scanning installed UWP apps "));
}

TEST_F(PackagedApplications, TheLargestScaleOfTheLogoFolderIsChosen) {
  namespace fs = norv::filesystem;
  // Logo.png need not exist: only its folder, stem and extension are used to build the result.
  const auto logo_of = [&](const std::string& folder) {
    return uwp::application_path::find_scaled_logo(fs::path(in_root(folder + "/Logo.png"))).string();
  };
  root_.write_file("Scales/Logo.scale-100.png", "");
  root_.write_file("Scales/Logo.scale-200.png", "");
  // The text before ".scale-" is not compared with the logo's name, so this file's 400 counts, and
  // the expected Logo.scale-400.png is a name that no file here has.
  root_.write_file("Scales/Other.scale-400.png", "");
  // Reading the number stops at the first character that is not a digit, so this also counts as
  // 400.
  root_.write_file("Scales/Big.scale-400.targetsize-24.png", "");
  // A folder is not a regular file, so its 900 is ignored.
  std::filesystem::create_directories(root_ / "Scales/Folder.scale-900.png");
  root_.write_file("Plain/Logo.png", "");
  root_.write_file("Plain/Other.png", "");
  // A marker without digits counts as 0, and the suffix is still added because a marker was found.
  root_.write_file("Odd/Logo.scale-abc.png", "");
  // Leading zeros are dropped before comparing, and then the longer number wins, so these 30
  // digits beat the shorter row of nines below without any conversion to an integer.
  root_.write_file("Huge/Logo.scale-000123456789012345678901234567890.png", "");
  root_.write_file("Huge/Logo.scale-99999999999999999999.png", "");

  EXPECT_EQ(logo_of("Scales"), in_root("Scales/Logo.scale-400.png"));
  EXPECT_EQ(logo_of("Plain"), in_root("Plain/Logo.png"));
  EXPECT_EQ(logo_of("Odd"), in_root("Odd/Logo.scale-0.png"));
  EXPECT_EQ(logo_of("Huge"), in_root("Huge/Logo.scale-123456789012345678901234567890.png"));
  EXPECT_EQ(logo_of("Missing"), "");
}

}  // namespace
