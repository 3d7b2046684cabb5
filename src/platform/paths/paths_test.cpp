/*
 * Runs the path getters, the placeholder expansion and the executable-path helpers inside a
 * temporary system root and compares their results with exact text. Expected folders are built
 * from root_, while the temporary folder is asked of the path type itself. Two pieces of state
 * outlive a single call and are changed here: the feature-flag reader, which the fixture clears
 * after each test, and the system root, which the failed-lookup test restores itself. The
 * expansion tests use both the real map and small hand-made ones, because key order and odd keys
 * decide the result there.
 */
#include "platform/paths/paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/filesystem/operations.h"
#include "platform/paths/executable_path.h"
#include "platform/paths/placeholders.h"
#include "testing/log_capture.h"
#include "standins/system_root.h"
#include "testing/temp_system_root.h"

namespace {

namespace paths = norv::paths;

class ApplicationPaths : public testing_support::SystemRootTest {
 protected:
  // The reader belongs to the paths module and not to the fixture, so a lambda left installed
  // would go on deciding data_dir for later tests in the same process.
  void TearDown() override { paths::set_feature_flag_reader(nullptr); }

  // Gives absolute text below the temporary root: "ProgramData/NorvCorvidaPlus" becomes
  // "<root>/ProgramData/NorvCorvidaPlus".
  std::string in_root(const std::string& relative) const { return (root_ / relative).string(); }
  // The temporary folder as the path type reports it (the folder itself is not ours to pick).
  std::string temp() const { return norv::filesystem::temp_directory_path().string(); }
  // Holds the log output that the failed-lookup test searches for its warning.
  testing_support::LogCapture log_;
};

TEST_F(ApplicationPaths, FoldersAndFilesOfTheProduct) {
  const std::string install = in_root("Program Files/NorvCorvidaPlus");
  const std::string data = in_root("ProgramData/NorvCorvidaPlus");
  // The getters run while this array is being filled, so they all see the same root and no
  // installed flag reader; the loop afterwards only compares finished strings.
  struct Case {
    std::string value, expected;
  } cases[] = {
      {paths::install_root(), install},
      {paths::frontend_root(), install},
      {paths::voice_root(), install + "/norvvoice"},
      {paths::integrations_root(), install + "/integrations"},
      {paths::data_dir(), install + "/data"},
      {paths::card_presets_dir(), install + "/data/card_presets"},
      {paths::system_dir(), in_root("Windows/System32")},
      {paths::program_data_root(), data},
      {paths::devices_json_path(), data + "/devices.json"},
      {paths::features_cache_path(), data + "/features_cache.json"},
      {paths::installation_json_path(), data + "/installation.json"},
      {paths::app_permissions_path(), install + "/app_permissions.json"},
      {paths::cross_supported_devices_path(), install + "/SharedSupportWin/CrossSupportedDevices.json"},
      {paths::main_app_executable_path(), install + "/norvcorvidaplus.exe"},
      {paths::frontend_executable_path(), install + "/norvcorvidaplus.exe"},
      {paths::plugin_installer_path(), install + "/Quillet.exe"},
      {paths::plugin_installer_as_user_path(), install + "/Quillet2.exe"},
      {paths::log_staging_dir(), temp() + "/com.norv.xlog.temp"},
      {paths::installer_logs_dir(), temp() + "/com.norv.rs.installer.logs"},
      {paths::devices_json_pipeline_uri(), "pipeline://norvcorvidaplus/data/devices.json"},
      {paths::product_registry_key(), "Software\\Norrvale\\NorvCorvidaPlus"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.expected);
  EXPECT_EQ(paths::product_registry_data_key(), L"Software\\Norrvale\\NorvCorvidaPlus\\Data");
  const auto urls = paths::pipeline_base_urls();
  // Stops the test on a wrong count, since urls[0] below must not be read from an empty vector.
  ASSERT_EQ(urls.size(), 4u);
  EXPECT_EQ(urls[0], paths::default_pipeline_base_url());
  // A search with rfind from position 0 can match only at the very start, so 0 means the prefix is
  // present and any other result means it is not.
  for (const auto& url : urls) EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
}

TEST_F(ApplicationPaths, DataFolderFollowsTheSourceFlag) {
  // Ignores the default and answers true for this one key, so the source tree is chosen only if
  // data_dir asks for exactly that name.
  paths::set_feature_flag_reader(
      [](const std::string& key, bool) { return key == "use_configs_from_source_enabled"; });
  EXPECT_EQ(paths::card_presets_dir(), paths::source_root() + "/depots/velan/data/card_presets");
  // The map is built anew here, after the reader was installed, and so it must show the switched
  // folder too.
  EXPECT_EQ(paths::placeholder_map().at("{card_presets_dir}"),
            paths::source_root() + "/depots/velan/data/card_presets");
  // Handing the default back leads to the installed data folder, which shows that data_dir passes
  // false as the default for this flag.
  paths::set_feature_flag_reader([](const std::string&, bool default_value) { return default_value; });
  EXPECT_EQ(paths::card_presets_dir(), paths::install_root() + "/data/card_presets");
}

TEST_F(ApplicationPaths, StagingFileNames) {
  const std::string staging = temp() + "/com.norv.xlog.temp/";
  // The getters run in this process, so its own id is the one expected in the names.
  const std::string pid = std::to_string(getpid());
  // An empty component is not dropped or replaced: its two neighbouring underscores simply meet,
  // as in "_agent__sample.dmp". The last row is the one name without a process id.
  struct Case {
    std::string value, expected;
  } cases[] = {
      {paths::agent_dump_path("npi_helper"), "norvcorvidaplus_" + pid + "_agent_npi_helper_sample.dmp"},
      {paths::agent_dump_path(""), "norvcorvidaplus_" + pid + "_agent__sample.dmp"},
      {paths::updater_dump_path("c"), "norvcorvidaplus_" + pid + "_updater_c_sample.dmp"},
      {paths::voice_dump_path("c"), "norvcorvidaplus_" + pid + "_voice_c_sample.dmp"},
      {paths::agent_sample_meta_path("c"), "norvcorvidaplus_" + pid + "_agent_c_sample_meta.txt"},
      {paths::updater_sample_meta_path("c"), "norvcorvidaplus_" + pid + "_updater_c_sample_meta.txt"},
      {paths::voice_sample_meta_path("c"), "norvcorvidaplus_" + pid + "_voice_c_sample_meta.txt"},
      {paths::inmemory_log_path("c"), "norvcorvidaplus_" + pid + "_c_inmemory.log"},
      {paths::process_log_archive_path("c"), "norvcorvidaplus_" + pid + "_c_log.zip"},
      {paths::logs_archive_path("npi_helper"), "NorvCorvidaPlus_npi_helper-logs.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, staging + c.expected);
}

TEST_F(ApplicationPaths, FailedKnownFolderLeavesTheRelativeRemainder) {
  standins::root::set_for_testing("not-absolute");  // every known-folder lookup fails
  // Both values are taken while lookups fail, and the root is put back before anything is
  // compared, so the checks and the teardown run with a valid root again.
  const std::string installer = paths::plugin_installer_path();
  const std::string system = paths::system_dir();
  standins::root::set_for_testing(root_.path());
  // The Program Files part is empty, so joining leaves a relative path. The system folder has
  // nothing joined to it and stays empty.
  EXPECT_EQ(installer, "NorvCorvidaPlus/Quillet.exe");
  EXPECT_EQ(system, "");
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "SHGetKnownFolderPath failed (hr=0x80004005)\n"));
}

TEST_F(ApplicationPaths, PlaceholderExpansion) {
  const auto map = paths::placeholder_map();
  ASSERT_EQ(map.size(), 9u);
  const std::string install = paths::install_root();
  // Matching is exact: a key in other case, an unknown name and a placeholder without its closing
  // brace stay as they are. The two installer keys share their beginning, but the closing brace
  // keeps the shorter one from matching inside the longer.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"{backend_root}/a;{backend_root}/b", install + "/a;" + install + "/b"},
      {"{updater_root}", install},
      {"{frontend_root}", install},
      {"{plugin_installer_path_as_user}", install + "/Quillet2.exe"},
      {"{plugin_installer_path}", install + "/Quillet.exe"},
      {"{BACKEND_ROOT} {unknown} {backend_root", "{BACKEND_ROOT} {unknown} {backend_root"},
      {"", ""},
      {"no placeholders here", "no placeholders here"},
      {"{system_dir}\\x", paths::system_dir() + "\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::expand_placeholders(c.text, map), c.expected) << c.text;
  EXPECT_EQ(paths::expand_placeholders("{backend_root}", {}), "{backend_root}");
}

// A key replaces text only when it is one whole placeholder: "{", letters, digits or "_", "}".
// Any other key would rewrite the description's own text, or the start of a longer placeholder.
TEST_F(ApplicationPaths, OnlyKeysThatAreWholePlaceholdersReplaceText) {
  const std::string text = "msiexec /i {depot}/first.msi {backend_root}\\x";
  // Several of these keys do occur in the text, such as "first" and "{backend_root", so "EVIL"
  // would appear if the key check let them through. "{depot}{backend_root}" starts and ends
  // correctly but fails on its inner braces.
  for (const std::string key : {"/first.msi", "first", "{backend_root", "backend_root}", "{}", "{a b}",
                                "{my-tag}", "{depot}/first.msi", "{depot}{backend_root}", ""}) {
    EXPECT_EQ(paths::expand_placeholders(text, {{key, "EVIL"}}), text) << key;
  }
  // Counterpart to the refused keys: a capital, a digit and an underscore are all accepted in a
  // name.
  EXPECT_EQ(paths::expand_placeholders("{Tag_2}/{depot}", {{"{Tag_2}", "t"}, {"{depot}", "d"}}), "t/d");
}

TEST_F(ApplicationPaths, ValueHoldingItsOwnNameExpandsOnce) {
  // The map sorts its keys, so "{a}" is handled before "{b}", and "{b}" before "{depot}", whatever
  // order they are written in.
  const paths::placeholder_map_t map = {
      {"{depot}", "x{depot}y"},
      {"{a}", "{"},  // forms "{b}" with the text after it
      {"{b}", "B"},
  };
  // The inserted value is nine characters long and the search goes on at index 9, past the
  // "{depot}" inside it, so only the second original occurrence is still found.
  EXPECT_EQ(paths::expand_placeholders("{depot}-{depot}", map), "x{depot}y-x{depot}y");
  // Replacing "{a}" leaves "{b}", and because "{b}" is a later key its own pass turns that into
  // "B".
  EXPECT_EQ(paths::expand_placeholders("{a}b}", map), "B");
  // After the first replacement the text is "{{a}"; the search resumes at index 1, finds the
  // second "{a}" there and leaves "{{".
  EXPECT_EQ(paths::expand_placeholders("{a}{a}", map), "{{");
}

TEST_F(ApplicationPaths, ExecutablePathIsReadInFull) {
  char self[4096] = {};
  // readlink adds no terminating NUL, so one byte of the zeroed buffer is held back to end the
  // string. A result of -1 stops the test here.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(norv::util::platform::current_executable_path(), self);
  const norv::util::process::WinExecutablePathProvider provider;
  EXPECT_EQ(norv::util::process::executable_directory(provider),
            std::filesystem::path(self).parent_path().string());

  // Provider with a settable path, so that paths this process does not run from can be tried; it
  // starts out empty.
  struct Fixed : norv::util::process::IExecutablePathProvider {
    std::wstring path;
    std::wstring executable_path() const override { return path; }
  } fixed;
  EXPECT_EQ(norv::util::process::executable_directory(fixed), "");
  // The 300-character folder must come back whole, which a buffer of 260 characters could not
  // hold.
  fixed.path = L"/opt/" + std::wstring(300, L'd') + L"/quillet2";
  EXPECT_EQ(norv::util::process::executable_directory(fixed), "/opt/" + std::string(300, 'd'));
}

}  // namespace
