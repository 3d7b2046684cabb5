#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/applications/application_path.h"
#include "platform/applications/gdiplus_helper.h"
#include "platform/applications/installed_root_test_support.h"
#include "platform/applications/uwp_application_path.h"
#include "platform/text_conversion.h"
#include "testing/png_fixture.h"
#include "win/com.h"

namespace {

using namespace installed_root;
namespace app = norv::util::application;
using norv::util::platform::utf8_to_wide;
using spdlog::level::err;

// An icon whose left column is fully transparent.
std::string transparent_edge_png() {
  return testing_support::make_png(16, 16, true, [](auto x, auto) {
    return std::array<std::uint8_t, 4>{30, 90, 200, std::uint8_t(x == 0 ? 0 : 255)};
  });
}
std::string opaque_rgb_png() {
  return testing_support::make_png(8, 6, false, [](auto x, auto y) {
    return std::array<std::uint8_t, 4>{std::uint8_t(x * 30), std::uint8_t(y * 40), 7, 255};
  });
}

constexpr const char* kConversionFailed =
    "Cannot convert image file to PNG as Error occured during conversion.\n";
constexpr const char* kLoadingFailed = "Cannot load image file as Error occurred during loading!\n";

class ApplicationIcons : public InstalledRoot {
 protected:
  std::string icon_of(const std::string& path) { return paths_.get_icon(utf8_to_wide(path)); }
  app::application_path& paths_ = app::application_path::instance();
};

TEST_F(ApplicationIcons, AnExecutableShowsTheIconInsideIt) {
  // Asked for by the lower-cased identifier, as the scans give it.
  exe("Program Files/Norrvale/App.EXE");
  root_.write_file("Program Files/Norrvale/App.EXE.icon.png", transparent_edge_png());
  EXPECT_EQ(icon_of(id("Program Files/Norrvale/App.EXE")), transparent_edge_png()) << "alpha kept as it was";

  // A 24-bit icon is locked as 32-bit ARGB, so its rows are whole.
  exe("Program Files/Norrvale/Rgb.exe");
  root_.write_file("Program Files/Norrvale/Rgb.exe.icon.png", opaque_rgb_png());
  EXPECT_EQ(icon_of(id("Program Files/Norrvale/Rgb.exe")), opaque_rgb_png());

  exe("Program Files/Norrvale/Plain.exe");
  EXPECT_EQ(icon_of(id("Program Files/Norrvale/Plain.exe")), "");
  EXPECT_TRUE(
      log_.contains(err, "Cannot extract HICON from exe: " + id("Program Files/Norrvale/Plain.exe") + "!\n"));
  EXPECT_TRUE(log_.matching("Cannot convert").empty());
}

TEST_F(ApplicationIcons, APackagedExecutableShowsItsLogo) {
  root_.write_file("Apps/Photos/Assets/Logo.scale-200.png", opaque_rgb_png());
  root_.write_file("Apps/Notes/Assets/.keep", "");
  package("Norrvale.Photos", "Apps/Photos", {{"Photos.exe", "Photos", "Assets\\Logo.png"}}, {"Photos"});
  package("Norrvale.Plain", "Apps/Plain", {{"Plain.exe", "Plain", ""}}, {"Plain"});
  package("Norrvale.Notes", "Apps/Notes", {{"Notes.exe", "Notes", "Assets\\Logo.png"}}, {"Notes"});
  std::set<std::string> apps;
  app::uwp::application_path::add_uwp_apps(apps);
  // Photos.exe also has an icon of its own, which a packaged application does not show.
  root_.write_file("Apps/Photos/Photos.exe.icon.png", transparent_edge_png());

  EXPECT_EQ(icon_of(id("Apps/Photos/Photos.exe")), opaque_rgb_png());
  // An empty logo cannot be saved.
  EXPECT_EQ(icon_of(id("Apps/Plain/Plain.exe")), "");
  EXPECT_TRUE(log_.contains(err, kConversionFailed));
  // A logo file that does not exist fails in the conversion, not in the loading.
  EXPECT_EQ(app::uwp::application_path::get_uwp_apps()[id("Apps/Notes/Notes.exe")].logo,
            in_root("Apps/Notes/Assets/Logo.png"));
  const auto before = log_.matching(kConversionFailed).size();
  EXPECT_EQ(icon_of(id("Apps/Notes/Notes.exe")), "");
  EXPECT_EQ(log_.matching(kConversionFailed).size(), before + 1);
  EXPECT_TRUE(log_.matching(kLoadingFailed).empty());
}

TEST_F(ApplicationIcons, ALogoWrittenInAnotherCaseThanItsFilesIsStillShown) {
  // Only scale variants exist, and the manifest writes the logo in small letters: the suffix is
  // joined to the manifest's stem, and the file on disk is then reached whatever its case.
  root_.write_file("Apps/Maps/Assets/Logo.scale-100.png", "small");
  root_.write_file("Apps/Maps/Assets/Logo.scale-200.png", opaque_rgb_png());
  // Two variants differing only in case are never guessed between.
  root_.write_file("Apps/Twin/Assets/Logo.scale-100.png", opaque_rgb_png());
  root_.write_file("Apps/Twin/Assets/LOGO.scale-100.png", transparent_edge_png());
  package("Norrvale.Maps", "Apps/Maps", {{"Maps.exe", "Maps", "assets\\logo.png"}}, {"Maps"});
  package("Norrvale.Twin", "Apps/Twin", {{"Twin.exe", "Twin", "assets\\logo.png"}}, {"Twin"});
  std::set<std::string> apps;
  app::uwp::application_path::add_uwp_apps(apps);

  const auto records = app::uwp::application_path::get_uwp_apps();
  EXPECT_EQ(records.at(id("Apps/Maps/Maps.exe")).logo, in_root("Apps/Maps/Assets/Logo.scale-200.png"))
      << "the stored logo is the path that opens here";
  EXPECT_EQ(icon_of(id("Apps/Maps/Maps.exe")), opaque_rgb_png());
  EXPECT_EQ(records.at(id("Apps/Twin/Twin.exe")).logo, in_root("Apps/Twin/Assets/logo.scale-100.png"));
  EXPECT_EQ(icon_of(id("Apps/Twin/Twin.exe")), "");
}

TEST_F(ApplicationIcons, TheDefaultIconIsTheStockApplicationIcon) {
  const std::string png = paths_.get_default_icon();
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png[25], '\6') << "RGBA: the corners are transparent";
}

TEST_F(ApplicationIcons, AConversionLeavesTheThreadsComAsItFoundIt) {
  const auto image = root_.write_file("image.png", opaque_rgb_png());
  const std::wstring path = utf8_to_wide(image.string());
  std::thread([&] {
    // Already in the multithreaded apartment: the conversion's own CoInitialize is refused and
    // accepted, and nothing of the thread's COM is undone.
    ASSERT_EQ(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED), win::S_OK);
    std::string bytes;
    EXPECT_TRUE(norv::util::gdiplus_helper::get_png_from_file_path(path, bytes));
    EXPECT_EQ(bytes, opaque_rgb_png());
    EXPECT_EQ(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED), win::S_FALSE) << "still initialised";
    win::CoUninitialize();
    win::CoUninitialize();
    // Without COM, the conversion initialises and releases it.
    bytes.clear();
    EXPECT_TRUE(norv::util::gdiplus_helper::get_png_from_file_path(path, bytes));
    EXPECT_EQ(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED), win::S_OK) << "released again";
    win::CoUninitialize();
  }).join();
  EXPECT_TRUE(log_.matching("CoInitialize").empty());
}

}  // namespace
