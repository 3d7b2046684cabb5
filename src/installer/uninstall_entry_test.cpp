// The product's uninstall entry through a real installer object, in a fresh system root with
// the brand "Nova".

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/branded_root_test_support.h"
#include "installer/installer.h"
#include "installer/product_entries_test_access.h"
#include "platform/paths/paths.h"
#include "standins/registry_json.h"
#include "standins/utf.h"
#include "win/registry.h"

namespace norv::installer::test {
namespace {

using access = product_entries_test_access;
using norv::protocol::installer::Installer;
using spdlog::level::err;

// The same key that the installer spells with HKEY_LOCAL_MACHINE.
constexpr const char* kUninstallEntriesRoot = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Names the entry's key and is also the guid in the section, so that entry_key() finds what the
// installer wrote.
constexpr const char* kEntryGuid = "{5D1F3A2E-8C4B-4E7A-9B6D-2F1E0C3A4B5D}";

Installer uninstall_section() {
  Installer section;
  auto* product = section.mutable_product();
  product->set_guid(kEntryGuid);
  product->set_name("{brand} Center");
  product->set_publisher("{brand} Inc.");
  product->set_icon("{backend_root}\\NorvCorvidaPlus.exe");
  product->set_link_about("https://example.invalid/about?a=1");
  product->set_link_help("https://example.invalid/help");
  product->set_version("9.9.9");  // not shown: the depository's version is
  auto* uninstaller = section.mutable_uninstaller();
  uninstaller->set_executable("{updater_root}\\uninstall.exe");
  uninstaller->add_arguments("-x");
  // The space shows that arguments are joined as they stand: the command line holds a b without
  // quotes.
  uninstaller->add_arguments("a b");
  uninstaller->add_arguments("/S");
  return section;
}

class UninstallEntryTest : public BrandedRootTest {
 protected:
  static std::string entry_key() { return std::string(kUninstallEntriesRoot) + "\\" + kEntryGuid; }
  // The entry's values, or null when the key does not exist.
  static nlohmann::json entry() {
    // The export throws for a missing key; turned into null, "no entry" can be told from an entry
    // without values.
    try {
      return standins::registry_json::export_json(entry_key())[entry_key()];
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }
  // The entry's value names in the registry's order, which is the order they were first written.
  static std::vector<std::string> entry_value_names() {
    std::vector<std::string> names;
    const auto [hive, sub_key] = standins::registry_json::parse_key_path(entry_key());
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExW(hive, sub_key.c_str(), 0, win::KEY_READ, &key) != 0) return names;
    for (win::DWORD index = 0;; ++index) {
      wchar_t name[256];
      // In and out: the call takes the buffer's capacity in characters and leaves the name's
      // length without the terminator. It must be set to 256 again in each round, or a short name
      // would shrink the room for the next one.
      win::DWORD size = 256;
      // Any result but 0 ends the loop, the normal end of the values included.
      if (win::RegEnumValueW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
      names.push_back(standins::utf::to_utf8(std::wstring(name, size)).value_or("?"));
    }
    win::RegCloseKey(key);
    return names;
  }
  // The Uninstall key and every key below it.
  static nlohmann::json all_entries() { return standins::registry_json::export_json(kUninstallEntriesRoot); }

  // The test framework builds a new fixture for each test, so no test sees the installer of
  // another.
  const installer installer_{nullptr, install_options{}};
};

TEST_F(UninstallEntryTest, TheEntryHoldsTheBrandedTextsTheVersionAndTheUninstallCommand) {
  const std::string install_root = norv::paths::install_root();
  ASSERT_TRUE(access::save_uninstaller(installer_, uninstall_section(), "4.2.1"));
  EXPECT_EQ(entry_value_names(), (std::vector<std::string>{"DisplayName", "DisplayVersion", "Publisher",
                                                           "DisplayIcon", "URLInfoAbout", "HelpLink",
                                                           "UninstallString", "NoModify", "NoRepair"}));
  // The install root is pasted into the JSON text unescaped, so it must hold no backslash or
  // quote. Both "{backend_root}" and "{updater_root}" give that root here, and the manifest's "\"
  // comes out as "/", unlike in a shortcut's target, which keeps its separators. The version is
  // the argument 4.2.1, not the product's own 9.9.9.
  EXPECT_EQ(entry(), nlohmann::json::parse(R"({
      "DisplayName": {"sz": "Nova Center"},
      "DisplayVersion": {"sz": "4.2.1"},
      "Publisher": {"sz": "Nova Inc."},
      "DisplayIcon": {"sz": ")" + install_root +
                                           R"(/NorvCorvidaPlus.exe"},
      "URLInfoAbout": {"sz": "https://example.invalid/about?a=1"},
      "HelpLink": {"sz": "https://example.invalid/help"},
      "UninstallString": {"sz": "\")" + install_root +
                                           R"(/uninstall.exe\" -x a b /S --full --shadow"},
      "NoModify": {"dword": 1},
      "NoRepair": {"dword": 1}})"));
  EXPECT_EQ(brand_service_.requests_for("/brand").size(), 2u);  // asked for the name and the publisher
  for (const auto& record : log_.records()) EXPECT_NE(record.level, err) << record.text;
}

// A cleared section reads as an empty executable and no arguments. The quotes and the two options
// are written regardless, which gives "" --full --shadow.
TEST_F(UninstallEntryTest, WithoutAnUninstallerTheCommandIsAnEmptyQuotedPathAndTheOptions) {
  auto section = uninstall_section();
  section.clear_uninstaller();
  ASSERT_TRUE(access::save_uninstaller(installer_, section, "4.2.1"));
  EXPECT_EQ(entry()["UninstallString"], nlohmann::json({{"sz", "\"\" --full --shadow"}}));
}

TEST_F(UninstallEntryTest, InstallingAgainRewritesTheListedValuesAndKeepsTheOthers) {
  ASSERT_TRUE(access::save_uninstaller(installer_, uninstall_section(), "4.2.1"));
  // Two values that the installer does not write, put into the entry between the two installs.
  // They would be lost if the second install deleted the key and made it anew.
  standins::registry_json::import_json(
      {{entry_key(), {{"InstallLocation", {{"sz", "D:\\Elsewhere"}}}, {"EstimatedSize", {{"dword", 42}}}}}});
  auto section = uninstall_section();
  section.mutable_product()->set_link_help("https://example.invalid/help2");
  ASSERT_TRUE(access::save_uninstaller(installer_, section, "4.3.0"));

  const auto values = entry();
  EXPECT_EQ(values["DisplayVersion"], nlohmann::json({{"sz", "4.3.0"}}));
  EXPECT_EQ(values["HelpLink"], nlohmann::json({{"sz", "https://example.invalid/help2"}}));
  EXPECT_EQ(values["InstallLocation"], nlohmann::json({{"sz", "D:\\Elsewhere"}}));
  EXPECT_EQ(values["EstimatedSize"], nlohmann::json({{"dword", 42}}));
  // The nine values of the installer and the two imported ones; rewriting adds no duplicates.
  EXPECT_EQ(values.size(), 11u);
}

TEST_F(UninstallEntryTest, AGuidThatIsNotOneKeyNameSkipsTheEntry) {
  // Another product's entry, which "a\b" style guids would reach into.
  standins::registry_json::import_json(
      {{std::string(kUninstallEntriesRoot) + "\\Other", {{"DisplayName", {{"sz", "Other"}}}}}});
  // Taken after the import, so it holds the other product's entry too.
  const auto before = all_entries();
  // The empty guid would address the Uninstall key itself, those with a backslash a key further
  // down, and the newline and the tab fall under the limit of 0x20 for control characters.
  for (const std::string& guid : {std::string(), std::string("Other\\x"), std::string("a\\b"),
                                  std::string("\\"), std::string("a\nb"), std::string("a\tb")}) {
    SCOPED_TRACE(guid);
    auto section = uninstall_section();
    section.mutable_product()->set_guid(guid);
    EXPECT_FALSE(access::save_uninstaller(installer_, section, "4.2.1"));
    EXPECT_TRUE(log_.contains(
        err, "Uninstall entry not written: the product guid '" + guid + "' is not a single key name\n"));
    // Comparing the whole tree also catches values written into the Uninstall key itself or below
    // "Other", which a look at one entry would miss.
    EXPECT_EQ(all_entries(), before);
  }
}

// The results of the registry calls do not reach the caller: _save_uninstaller goes on after a
// refused write and returns false only for a bad guid.
TEST_F(UninstallEntryTest, AnUnelevatedInstallerLogsEachRefusedWriteAndReportsTrue) {
  root_.run_as("bob");
  EXPECT_TRUE(access::save_uninstaller(installer_, uninstall_section(), "4.2.1"));
  // Switched back before the entry is read, so that the check does not run as the account whose
  // writes were refused.
  root_.run_as("alice");
  EXPECT_TRUE(entry().is_null());
  // The refused key creation, then each of the nine values.
  std::size_t refused = 0;
  for (const auto& record : log_.records())
    if (record.level == err && record.text.find("(ret val 5)") != std::string::npos) ++refused;
  // One refused key creation and nine refused values make ten; fewer would mean that the installer
  // stopped at a failure.
  EXPECT_EQ(refused, 10u);
}

}  // namespace
}  // namespace norv::installer::test
