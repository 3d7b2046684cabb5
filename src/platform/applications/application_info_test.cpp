/*
 * Checks what application_path reports about executables laid out in a temporary installed root:
 * display name, product version and the App Paths list. Tests write files with capitals in their
 * names, put version resources beside them as ".versioninfo.json" files, and mostly ask by the
 * lower-cased identifier from id(), so the step from identifier to real file is exercised as well.
 * in_root() keeps the capitals where an exact name matters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/applications/application_path.h"
#include "platform/applications/installed_root_test_support.h"
#include "platform/applications/uwp_application_path.h"
#include "platform/registry/registry.h"

namespace {

using namespace installed_root;
namespace app = norv::util::application;
namespace reg = norv::util::registry;

class ApplicationInfo : public InstalledRoot {
 protected:
  app::application_path& paths_ = app::application_path::instance();
};

// A sole translation is used whatever its language, and trailing blanks are cut: "Appen \t " gives
// "Appen". With two, the English one wins, and its key matches in either case ("040904e4" finds
// "040904E4"). Two without English give nothing, even though a "Svenska" description is there.
TEST_F(ApplicationInfo, VersionStringsComeFromOneTranslationOrEnglish) {
  // Folders and files with capitals, asked for by their lower-cased identifiers.
  const struct {
    const char* file;
    const char* side_car;  // nullptr: none
    std::string name;
    std::string version;
  } cases[] = {
      {"Program Files/Norrvale/App.EXE",
       R"({"translations": ["041d04b0"], "strings": {"041d04b0": {"FileDescription": "Appen \t ", "ProductVersion": "3.1"}}})",
       "Appen", "3.1"},
      {"Program Files/Norrvale/Two.exe",
       R"({"translations": ["041d04b0", "040904e4"], "strings": {
            "041d04b0": {"FileDescription": "Svenska", "ProductVersion": "1"},
            "040904E4": {"FileDescription": "English", "ProductVersion": "2"}}})",
       "English", "2"},
      {"Program Files/Norrvale/NoEnglish.exe",
       R"({"translations": ["041d04b0", "040704b0"], "strings": {"041d04b0": {"FileDescription": "Svenska"}}})",
       "", ""},
      {"Program Files/Norrvale/Plain.exe", nullptr, "", ""},
      {"Program Files/Norrvale/NoStrings.exe", R"({"translations": ["040904e4"]})", "", ""},
  };
  // All files are written before the first lookup, so each identifier has to find its own file
  // among neighbours in the same folder.
  for (const auto& c : cases) {
    exe(c.file);
    if (c.side_car) root_.write_file(std::string(c.file) + ".versioninfo.json", c.side_car);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(paths_.get_application_name(id(c.file)), c.name) << c.file;
    EXPECT_EQ(paths_.get_product_version(id(c.file)), c.version) << c.file;
  }
}

TEST_F(ApplicationInfo, TwoFilesDifferingOnlyInCaseAreNeverGuessed) {
  for (const char* file : {"Program Files/Norrvale/App.EXE", "Program Files/Norrvale/APP.exe"}) {
    exe(file);
    root_.write_file(std::string(file) + ".versioninfo.json",
                     R"({"translations": ["040904e4"], "strings": {"040904e4": {"ProductVersion": "1"}}})");
  }
  // "app.exe" equals neither name exactly and both when case is ignored, so the answer is empty
  // although both files carry version "1".
  EXPECT_EQ(paths_.get_product_version(id("Program Files/Norrvale/app.exe")), "");
  EXPECT_EQ(paths_.get_product_version(in_root("Program Files/Norrvale/APP.exe")), "1")
      << "an exact name is found";
}

TEST_F(ApplicationInfo, APackagedExecutableIsNamedByItsAppListEntry) {
  package("Norrvale.Photos", "Program Files/WindowsApps/Photos", {{"Photos.exe", "ms-resource:AppName", ""}},
          {"Norrvale Photos"});
  std::set<std::string> apps;
  // Fills the registry of packaged applications that get_application_name consults first; without
  // this scan the name would come from the version resource.
  app::uwp::application_path::add_uwp_apps(apps);
  const std::string photos = id("Program Files/WindowsApps/Photos/Photos.exe");
  // A competing description, so that the name returned shows which source it came from.
  root_.write_file(
      "Program Files/WindowsApps/Photos/Photos.exe.versioninfo.json",
      R"({"translations": ["040904e4"], "strings": {"040904e4": {"FileDescription": "Resource name"}}})");
  EXPECT_EQ(paths_.get_application_name(photos), "Norrvale Photos");
  EXPECT_EQ(paths_.get_application_name(in_root("Program Files/WindowsApps/Photos/Photos.exe")),
            "Resource name")
      << "the registry is looked up with no change of case";
}

TEST_F(ApplicationInfo, AppPathsAreExpandedAndLowerCasedInRegistryOrder) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
  const std::string key32 =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths";
  const std::string long_path = "/" + std::string(510, 'a');  // with its NUL: 512 units, too long
  const std::string fitting = "/" + std::string(509, 'b');    // 511 units: fits
  ASSERT_TRUE(reg::set_registry_string(key + "\\App.exe", "", "%ProgramFiles%\\Norrvale\\App.exe", true));
  ASSERT_TRUE(reg::create_registry_key(key, "Empty.exe"));
  // Only the value "Path" is set, so the default value stays empty and the subkey is skipped.
  ASSERT_TRUE(reg::set_registry_string(key + "\\Empty.exe", "Path", "C:\\Empty", true));
  ASSERT_TRUE(reg::set_registry_string(key + "\\Long.exe", "", long_path, true));
  ASSERT_TRUE(reg::set_registry_string(key + "\\Fitting.exe", "", fitting, true));
  ASSERT_TRUE(reg::set_registry_string(key + "\\Quoted.exe", "", "\"C:\\Quoted\\Q.exe\"", true));
  // A network path has no native form under the root and is left out.
  ASSERT_TRUE(reg::set_registry_string(key + "\\Unc.exe", "", "\\\\server\\share\\u.exe", true));
  // Lies in the 32-bit view, which get_app_paths does not open, so it must not appear in the
  // result.
  ASSERT_TRUE(reg::set_registry_string(key32 + "\\Old.exe", "", "C:\\Old\\old.exe", true));

  // Of the six subkeys in the key that is read, three remain: Empty.exe, Long.exe and Unc.exe drop
  // out. In the first, %ProgramFiles% is expanded and the separators after it become "/".
  const std::vector<std::string> expected = {
      id("Program Files/Norrvale/App.exe"), fitting,
      "\"c:/quoted/q.exe\"",  // the quotes stay, so the text is not a drive path
  };
  EXPECT_EQ(paths_.get_app_paths(), expected);
}

// Opening the missing key fails, which gives an empty list and no error.
TEST_F(ApplicationInfo, NoAppPathsKeyGivesNothing) { EXPECT_TRUE(paths_.get_app_paths().empty()); }

}  // namespace
