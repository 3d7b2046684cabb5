// A machine laid out by an account whose umask lets its group write (0002, the usual umask of an
// account with a group of its own), or everyone (0000), installs every plug-in as one laid out
// under 0022: the system root, the payload, the host tools and the host folders get their modes
// from the layout, not from the umask, and the payload check, as strict as ever, finds nothing to
// refuse. Nothing the run makes anywhere in the system root (the stand-ins' state, the machine key,
// the trust stores, profiles, logs, copies) is writable by group or others.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_installer/install_run_test_support.h"
#include "testing/installer_harness/host_tools.h"

namespace plugin_installer_testing {
namespace {

namespace fs = std::filesystem;
namespace payload = testing_support::plugin_payload;
namespace host_tools = testing_support::host_tools;
using installer::machine;

// Sets the process's umask for the lifetime of a fixture, from before its system root is made
// until after it is removed. The umask is the whole process's: the test starts no thread of its
// own while it is set, and the installer's threads are meant to run under it.
class UmaskOfTheTest {
 protected:
  explicit UmaskOfTheTest(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskOfTheTest() { ::umask(previous_); }

 private:
  mode_t previous_;
};

class InstallUnderUmaskTest : public ::testing::WithParamInterface<mode_t>,
                              public UmaskOfTheTest,
                              public InstallRunTest {
 protected:
  InstallUnderUmaskTest() : UmaskOfTheTest(GetParam()) {}

  // Everything in the system root, not following links, with a group or other write bit.
  std::vector<std::string> writable_by_others_in_root() const {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root_.path(), fs::directory_options::none, error), end;
         !error && it != end; it.increment(error)) {
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && (info.st_mode & 022) != 0)
        found.push_back(it->path().string());
    }
    EXPECT_FALSE(error) << error.message();
    return found;
  }

  // The folders from the root down to `file`, and the file, with a group or other write bit.
  std::vector<std::string> writable_by_others(const fs::path& file) const {
    std::vector<std::string> found;
    fs::path walked = root_.path();
    for (const fs::path& element : fs::relative(file, root_.path())) {
      walked /= element;
      struct stat info {};
      if (::lstat(walked.c_str(), &info) != 0 || (info.st_mode & 022) != 0) found.push_back(walked.string());
    }
    return found;
  }
};

TEST_P(InstallUnderUmaskTest, EveryPlugInInstalls) {
  machine state;
  state.lightroom_variants = {1};
  state.illustrator_years = {2022};
  // The real clock: the result depends on the exit codes of the certificate tool and the runtime
  // installer, which the virtual clock's polls may not wait for.
  const int result =
      run(state, L"/priv-non-admin/ic " + std::wstring(L"d53155da84dfb749 5c018ceeb4979712 6318a727d31bc5d7"),
          {.identity = "SYSTEM", .real_clock = true});

  const fs::path data = payload::data_folder(root_.path());
  for (const fs::path& file :
       {data / "Plugins/AIP/NorvCorvidaPlusAi2020.aip", data / "Plugins/64/certmgr.exe",
        data / "Plugins/VSTO/vstor_redist.exe", data / host_tools::kVstoInstaller,
        data / "Plugins/LightroomClassic/NorvCorvidaPlusLrC.lrplugin/Info.lua"})
    EXPECT_EQ(writable_by_others(file), std::vector<std::string>{}) << file;
  EXPECT_EQ(log_->matching("Payload check: refused ").size(), 0u);
  EXPECT_EQ(writable_by_others_in_root(), std::vector<std::string>{});

  // The Excel add-in's install gives 0 after the runtime's install, as a run that installs only
  // the add-in does; the plug-ins before it succeeded.
  EXPECT_EQ(result, 0);
  const fs::path& r = root_.path();
  EXPECT_EQ(root_.read_file(fs::relative(payload::lightroom_plugin_folder(r, 1) / "Info.lua", r)),
            payload::lightroom_info(payload::Payload{}.lightroom_version_table));
  EXPECT_TRUE(fs::exists(payload::cep_extension_folder(r) / "CSXS/manifest.xml"));
  EXPECT_EQ(root_.read_file(fs::relative(payload::illustrator_plugin_file(r, 2022), r)), "aip payload");
  EXPECT_FALSE(root_.journal("certmgr.exe").empty());
  EXPECT_EQ(root_.journal("vstor_redist.exe").size(), 1u);
  EXPECT_EQ(root_.journal("vstoinstaller.exe").size(), 1u);
  EXPECT_TRUE(installer::addin_registered("Excel"));
}

INSTANTIATE_TEST_SUITE_P(Umasks, InstallUnderUmaskTest,
                         ::testing::Values(mode_t{0022}, mode_t{0002}, mode_t{0000}),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           char name[] = "Umask0000";
                           std::snprintf(name, sizeof name, "Umask%04o", static_cast<unsigned>(info.param));
                           return std::string(name);
                         });

}  // namespace
}  // namespace plugin_installer_testing
