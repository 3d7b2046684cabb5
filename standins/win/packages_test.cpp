/*
 * Exercises the package lookup and the indirect string loader against a temporary system root.
 * Each test writes the JSON catalogue of one account and creates the package folders it wants
 * found, because the lookups read both. A catalogue path such as C:\Apps\X is expected to land at
 * Apps/X under that root. Results are compared as paths on the host, and failures as HRESULTs,
 * either thrown or returned.
 */
#include "win/packages.h"

#include <string>

#include <gtest/gtest.h>

#include "standins/default_machine.h"
#include "standins/utf.h"
#include "testing/temp_system_root.h"

namespace {

namespace rt = win::winrt;

using standins::kAliceSid;

class Packages : public testing_support::SystemRootTest {
 protected:
  void write_catalogue(const std::string& json) {
    root_.write_file(std::string(".system/packages/") + kAliceSid + ".json", json);
  }
  std::wstring in_root(const std::string& relative) {
    return *standins::utf::to_wide((root_ / relative).string());
  }

  // SHLoadIndirectString's answer: the path, or the HRESULT as text.
  static std::string load(const std::wstring& source, win::UINT size = 1024) {
    // The filler is not zero, so a result written without its terminator would drag question marks
    // along and fail the comparison.
    std::wstring buffer(1024, L'?');
    // The size passed is independent of the real buffer, so a test can claim a smaller capacity
    // while the memory stays large enough.
    const win::HRESULT hr = win::SHLoadIndirectString(source.c_str(), buffer.data(), size, nullptr);
    if (hr != win::S_OK) return std::to_string(hr);
    return *standins::utf::to_utf8(buffer.c_str());
  }
};

TEST_F(Packages, CatalogueOfTheCallingAccount) {
  std::filesystem::create_directories(root_ / "Program Files/WindowsApps/Vendor.App_1.0");
  write_catalogue(R"([
    {"name": "Vendor.App", "fullName": "Vendor.App_1.0", "location": "C:\\program files\\windowsapps\\Vendor.App_1.0",
     "appListEntries": ["App", "App Tools"]},
    {"name": "Vendor.Framework", "fullName": "Vendor.Framework_2.0", "location": "C:\\Gone"}])");

  const auto packages = rt::PackageManager().FindPackagesForUser(L"");
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0].Id().Name(), L"Vendor.App");
  EXPECT_EQ(packages[0].Id().FullName(), L"Vendor.App_1.0");
  // The catalogue spells the folders in lower case, while the expected path has the spelling on
  // disk, so the lookup must ignore case and return the real names.
  EXPECT_EQ(packages[0].InstalledLocation().Path(), in_root("Program Files/WindowsApps/Vendor.App_1.0"));
  const auto entries = packages[0].GetAppListEntriesAsync().get();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].DisplayInfo().DisplayName(), L"App Tools");

  // An entry without appListEntries is valid and gives an empty list. Its absent folder matters
  // only once the location is asked for.
  EXPECT_TRUE(packages[1].GetAppListEntriesAsync().get().empty());
  try {
    packages[1].InstalledLocation();
    ADD_FAILURE() << "a missing location must throw";
  } catch (const rt::hresult_error& error) {
    EXPECT_EQ(error.code(), win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  }
  // Another account's catalogue, asked by SID, and one that has none.
  EXPECT_EQ(rt::PackageManager().FindPackagesForUser(standins::utf::to_wide(kAliceSid).value()).size(), 2u);
  EXPECT_TRUE(rt::PackageManager().FindPackagesForUser(L"S-1-5-21-1000-1000-1000-1002").empty());
}

TEST_F(Packages, AMalformedCatalogueThrowsTheHresult) {
  // In turn: cut-off JSON, an object instead of an array, a missing fullName, a fullName of the
  // wrong type, and appListEntries that is not an array.
  for (const char* text : {"{", R"({"name": "x"})", R"([{"name": "x"}])", R"([{"name": "x", "fullName": 3}])",
                           R"([{"name": "x", "fullName": "y", "appListEntries": "z"}])"}) {
    write_catalogue(text);
    try {
      rt::PackageManager().FindPackagesForUser(L"");
      ADD_FAILURE() << text;
    } catch (const rt::hresult_error& error) {
      EXPECT_EQ(error.code(), win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA)) << text;
    }
  }
}

TEST_F(Packages, IndirectStringsNameExistingResourcesOfAPackage) {
  root_.write_file("Apps/Vendor.App_1.0/Assets/Logo.scale-200.png", "png");
  root_.write_file("Apps/Vendor.App_1.0/Assets/Small.png", "png");
  // This file really exists two levels above the package, so the "..\..\secret.png" case below
  // fails because of where it lies, not because it is missing.
  root_.write_file("secret.png", "png");
  write_catalogue(
      R"([{"name": "Vendor.App", "fullName": "Vendor.App_1.0", "location": "C:\\Apps\\Vendor.App_1.0"}])");
  const std::wstring prefix = L"@{Vendor.App_1.0?ms-resource://Vendor.App/Files/";
  const std::string fail = std::to_string(win::E_FAIL);

  EXPECT_EQ(load(prefix + L"Assets\\small.PNG}"), (root_ / "Apps/Vendor.App_1.0/Assets/Small.png").string());
  EXPECT_EQ(load(prefix + L"Assets/Logo.scale-200.png}"),
            (root_ / "Apps/Vendor.App_1.0/Assets/Logo.scale-200.png").string());
  EXPECT_EQ(load(prefix + L"Assets\\Logo.png}"), fail) << "only the file named, never a scale variant";
  EXPECT_EQ(load(prefix + L"..\\..\\secret.png}"), fail) << "nothing outside the package";
  EXPECT_EQ(load(L"@{Vendor.App_2.0?ms-resource://Vendor.App/Files/Assets/Small.png}"), fail);
  EXPECT_EQ(load(L"@{Vendor.App_1.0?ms-resource://Other/Files/Assets/Small.png}"), fail);
  EXPECT_EQ(load(L"@shell32.dll,-1"), fail);
  EXPECT_EQ(load(L"plain text"), "plain text");
  // The text has 10 characters and needs 11 with its terminator, so a size of 10 is one short.
  EXPECT_EQ(load(L"plain text", 10), std::to_string(win::HRESULT_FROM_WIN32(122)));
}

}  // namespace
