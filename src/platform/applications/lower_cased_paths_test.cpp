// The scans name applications by lower-cased paths; every look-up given such a path must still
// reach the file on this case-sensitive file system, on a root whose folders have capitals, and
// must never guess between two entries that differ only in case.

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/applications/application_path.h"
#include "platform/applications/installed_root_test_support.h"
#include "platform/registry/registry.h"
#include "platform/text_conversion.h"
#include "testing/png_fixture.h"

namespace {

using namespace installed_root;
namespace app = norv::util::application;

// A folder of its own outside the system root, removed at the end of the test.
class FolderOutsideTheRoot {
 public:
  FolderOutsideTheRoot() {
    std::string name = "/tmp/nr-out-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = name;
  }
  ~FolderOutsideTheRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FolderOutsideTheRoot(const FolderOutsideTheRoot&) = delete;
  FolderOutsideTheRoot& operator=(const FolderOutsideTheRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string icon_png() {
  return testing_support::make_png(4, 4, true, [](auto x, auto y) {
    return std::array<std::uint8_t, 4>{std::uint8_t(x * 50), std::uint8_t(y * 50), 9, 255};
  });
}

class LowerCasedPaths : public InstalledRoot {
 protected:
  // An executable at `file` (a full path) with its own description, version and icon.
  static void furnish(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    write(file, "MZ");
    write(file.string() + ".versioninfo.json",
          R"({"translations": ["040904e4"], "strings": {"040904e4": {"FileDescription": ")" +
              file.filename().string() + R"(", "ProductVersion": "7.1"}}})");
    write(file.string() + ".icon.png", icon_png());
  }

  app::application_path& paths_ = app::application_path::instance();

 private:
  static void write(const std::filesystem::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
  }
};

TEST_F(LowerCasedPaths, EveryLookUpReachesTheFileOrRefusesToGuess) {
  const FolderOutsideTheRoot outside;
  const std::string outside_root = outside.path().string();
  const struct {
    const char* what;
    std::vector<std::string> files;  // full paths of the executables made
    std::string asked;               // the path the look-ups are given
    std::string found;               // the file they must reach; "" when none
    bool scanned;                    // whether the link scan, which lower-cases first, finds it
  } cases[] = {
      {"an identifier reaches a file whose folders have capitals",
       {in_root("Program Files/Norrvale/App.EXE")},
       id("Program Files/Norrvale/App.EXE"),
       in_root("Program Files/Norrvale/App.EXE"),
       true},
      {"an exact path is used as it is",
       {in_root("Program Files/Norrvale/Exact.exe")},
       in_root("Program Files/Norrvale/Exact.exe"),
       in_root("Program Files/Norrvale/Exact.exe"),
       true},
      {"two files differing only in case are ambiguous",
       {in_root("Program Files/Norrvale/Dup.exe"), in_root("Program Files/Norrvale/DUP.exe")},
       id("Program Files/Norrvale/Dup.exe"),
       "",
       false},
      {"two folders differing only in case are ambiguous",
       {in_root("Program Files/Twin/Both.exe"), in_root("Program Files/TWIN/Both.exe")},
       id("Program Files/Twin/Both.exe"),
       "",
       false},
      {"a lower-cased path outside the system root is left as written",
       {outside_root + "/Norrvale/App.EXE"},
       app::lowercase_ascii(outside_root + "/Norrvale/App.EXE"),
       "",
       false},
      {"an exact path outside the system root is found, but not by its lower-cased identifier",
       {outside_root + "/Norrvale/Other.EXE"},
       outside_root + "/Norrvale/Other.EXE",
       outside_root + "/Norrvale/Other.EXE",
       false},
  };
  int link_number = 0;
  for (const auto& c : cases) {
    for (const auto& file : c.files) furnish(file);
    // A desktop link to the path as asked: the scan reaches its target the same way.
    link(kDesktop + "/link" + std::to_string(link_number++) + ".lnk", c.asked);
  }
  const std::set<std::string> scanned = paths_.get_installed_applications([] { return false; });

  for (const auto& c : cases) {
    const bool found = !c.found.empty();
    const std::string description = found ? std::filesystem::path(c.found).filename().string() : "";
    EXPECT_EQ(paths_.get_application_name(c.asked), description) << c.what;
    EXPECT_EQ(paths_.get_product_version(c.asked), found ? "7.1" : "") << c.what;
    EXPECT_EQ(paths_.get_icon(norv::util::platform::utf8_to_wide(c.asked)), found ? icon_png() : "") << c.what;
    EXPECT_EQ(paths_.path_exists(c.asked), found) << c.what;
    // The scan's result stays the lower-cased text, whatever reached the file.
    EXPECT_EQ(scanned.count(app::lowercase_ascii(c.asked)), c.scanned ? 1u : 0u) << c.what;
    if (!c.scanned) {
      EXPECT_TRUE(log_.contains(spdlog::level::warn, "Path does not exist: " + app::lowercase_ascii(c.asked)))
          << c.what;
    }
  }
}

TEST_F(LowerCasedPaths, ARegistryValueInAnyCaseGivesTheLowerCasedIdentifierOfTheFile) {
  // The folder test and the existence test reach "Program Files/Norrvale"; the answer stays the
  // lower-cased identifier, and a folder value comes back as the folder really is written.
  exe("Program Files/Norrvale/App.EXE");
  exe("Program Files/Norrvale/Dup.exe");
  exe("Program Files/Norrvale/DUP.exe");
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norrvale\\App";
  const struct {
    const char* value;
    const char* file_name;
    std::string expected;
  } cases[] = {
      {"c:\\program files\\norrvale\\app.exe", "app.exe", id("Program Files/Norrvale/App.EXE")},
      {"C:\\PROGRAM FILES\\NORRVALE", "App.EXE", in_root("Program Files/Norrvale")},
      {"c:\\program files\\norrvale\\app.exe", "dup.exe", ""},  // ambiguous: never guessed
      {"c:\\program files\\norrvale\\app.exe", "DUP.exe", id("Program Files/Norrvale/DUP.exe")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(norv::util::registry::set_registry_string(key, "Path", c.value, true));
    EXPECT_EQ(app::get_path_from_registry(key, "Path", c.file_name), c.expected)
        << c.value << " + " << c.file_name;
  }
}

}  // namespace
