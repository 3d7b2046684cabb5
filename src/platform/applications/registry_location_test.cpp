/*
 * Writes install locations into the 64-bit and 32-bit registry views, asks for the path they lead
 * to and compares the answer. The fixture builds a small program tree first, because the answer
 * depends on which folders and files exist. The last two tests use a link to itself to show the
 * two ways a failed examination ends: the registry look-up logs it and returns nothing, while
 * path_exists lets the exception out.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/filesystem/filesystem_error.h"
#include "platform/applications/application_path.h"
#include "platform/applications/identifiers.h"
#include "platform/registry/registry.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "win/registry.h"

namespace {

namespace app = norv::util::application;
namespace reg = norv::util::registry;

constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App";
// Where a look-up of kKey lands when it asks for the 32-bit view. Writing here by full path gives
// a case its 32-bit value.
constexpr const char* kKey32 = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Vendor\\App";

class RegistryLocation : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    // Values name App.exe while most cases ask for Tool.exe, so a result shows which of the two
    // names was used.
    root_.write_file("Program Files/App/App.exe", "app");
    root_.write_file("Program Files/App/Tool.exe", "tool");
    // Left empty on purpose: a value naming a folder is returned without looking for the file
    // inside it.
    std::filesystem::create_directories(root_ / "Program Files (x86)/Old App");
  }

  // The identifier search_by_registry gives for a file below the root.
  std::string identifier(const std::string& relative) const {
    // The whole path is lower-cased, root included, so "TOOL.EXE" and "Tool.exe" give the same
    // identifier.
    return app::lowercase_ascii((root_ / relative).string());
  }

  testing_support::LogCapture log_;
};

TEST_F(RegistryLocation, ValuesOfBothViewsResolveToAFolderOrAnExistingFile) {
  // A value with an extension loses its last element before the file name is joined: "App\App.exe"
  // with "Tool.exe" becomes "App\Tool.exe". Without an extension it is kept whole, so "App\Tool"
  // is tried as "App\Tool\Tool.exe", which does not exist.
  struct Case {
    const char* what;
    const char* value_64;  // nullptr: no value in that view
    const char* value_32;
    const char* file_name;
    std::string expected;
  } cases[] = {
      {"a folder comes back unchanged, not lower-cased", "C:\\Program Files\\App", nullptr, "Tool.exe",
       (root_ / "Program Files/App").string()},
      {"a file path is joined with the file name and lower-cased", "C:\\Program Files\\App\\App.exe", nullptr,
       "Tool.exe", identifier("Program Files/App/Tool.exe")},
      {"a folder value that is not a folder gets the file name appended", "C:\\Program Files\\App\\Tool",
       nullptr, "Tool.exe", ""},
      {"the joined file must exist", "C:\\Program Files\\App\\App.exe", nullptr, "Missing.exe", ""},
      {"another drive maps below .drives", "D:\\App\\app.exe", nullptr, "tool.exe", ""},
      {"letter case in the value does not matter on the way to the file", "c:\\PROGRAM FILES\\app\\app.exe",
       nullptr, "TOOL.EXE", identifier("Program Files/App/TOOL.EXE")},
      {"an empty 64-bit value falls back to the 32-bit view without its quotes", "",
       "\"C:\\Program Files\\App\\App.exe\"", "Tool.exe", identifier("Program Files/App/Tool.exe")},
      {"a 64-bit value whose file is missing falls back as well", "C:\\Nowhere\\x.exe",
       "C:\\Program Files (x86)\\Old App", "Tool.exe", (root_ / "Program Files (x86)/Old App").string()},
      {"quotes are removed only in the 32-bit view", "\"C:\\Program Files\\App\"", nullptr, "Tool.exe", ""},
      {"a network path is refused", "\\\\server\\share\\App\\App.exe", nullptr, "App.exe", ""},
      {"a value missing in both views", nullptr, nullptr, "Tool.exe", ""},
  };
  for (const auto& c : cases) {
    // Both views are cleared first, or a value from the previous case could answer for this one.
    // The results are ignored because there may be nothing to delete.
    reg::delete_registry_value(kKey, "InstallLocation");
    reg::delete_registry_value(kKey32, "InstallLocation");
    // A null pointer leaves the value absent, while "" is stored as an empty value. Both make the
    // look-up go on to the 32-bit view.
    if (c.value_64) {
      ASSERT_TRUE(reg::set_registry_string(kKey, "InstallLocation", c.value_64, true));
    }
    if (c.value_32) {
      ASSERT_TRUE(reg::set_registry_string(kKey32, "InstallLocation", c.value_32, true));
    }
    EXPECT_EQ(app::get_path_from_registry(kKey, "InstallLocation", c.file_name), c.expected) << c.what;
  }
  // Only an exception is logged while resolving, so a refused or missing location stays silent in
  // every case above.
  EXPECT_TRUE(log_.empty());
}

TEST_F(RegistryLocation, AFileSystemErrorIsLoggedAndGivesNothing) {
  // A link to itself cannot be examined (ELOOP): the folder test throws.
  std::filesystem::create_symlink("loop", root_ / "loop");
  ASSERT_TRUE(reg::set_registry_string(kKey, "Path", "C:\\loop\\App.exe", true));
  // The 64-bit view fails with the logged error, and the 32-bit view, asked next, has no value.
  EXPECT_EQ(app::get_path_from_registry(kKey, "Path", "App.exe"), "");
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::warn, "Exception while resolving path: "));
}

TEST_F(RegistryLocation, PathExistsThrowsWhatItCannotExamine) {
  app::application_path& paths = app::application_path::instance();
  EXPECT_TRUE(paths.path_exists((root_ / "Program Files/App/App.exe").string()));
  // A missing file is an ordinary false. Only a path that cannot be examined throws, as below.
  EXPECT_FALSE(paths.path_exists((root_ / "Program Files/App/None.exe").string()));
  std::filesystem::create_symlink("loop", root_ / "loop");
  EXPECT_THROW(paths.path_exists((root_ / "loop/x").string()), norv::filesystem::filesystem_error);
}

}  // namespace
