// Runs of the built program while another account's process holds flocks on the folders the
// program works in: the host folders, the installed plug-in folders and the product's data folder.
// Any account can open those folders (they are 0755 on a machine) and flock them; the program's
// own coordination goes through locks no other account can take, so every run ends as it does
// with nobody holding anything.

#include <sys/file.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_installer/app/program_test_support.h"
#include "testing/foreign_flocks.h"
#include "testing/installer_harness/fixture_machine.h"
#include "testing/installer_harness/standin_process.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

namespace plugin_installer_app_testing {
namespace {

namespace fs = std::filesystem;
namespace installer = testing_support::installer;
namespace payload = testing_support::plugin_payload;

struct foreign_case {
  const char* name;
  int operation;  // the other account's flock: none (0), LOCK_SH or LOCK_EX
  friend void PrintTo(const foreign_case& c, std::ostream* out) { *out << c.name; }
};

class ForeignFlockTest : public testing_support::SystemRootTest,
                         public ::testing::WithParamInterface<foreign_case> {
 protected:
  program_run run(const std::string& identity, const std::string& command_line) {
    root_.run_as(identity);
    return run_program(NORV_QUILLET2, command_line, root_.path());
  }

  // The other account's flocks on `objects`, none in the row without them.
  std::unique_ptr<testing_support::foreign_flocks> hold(const std::vector<fs::path>& objects) {
    if (GetParam().operation == 0) return nullptr;
    auto holder = std::make_unique<testing_support::foreign_flocks>(objects, GetParam().operation);
    EXPECT_TRUE(holder->held());
    return holder;
  }

  // Whether `folder` holds a removal's private folder.
  static bool holds_removal(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().rfind(".plugin-remove-", 0) == 0) return true;
    return false;
  }
};

// The query of upgrades and the uninstall of everything, then the installs of the CEP extension
// with the Illustrator plug-in and of the Lightroom plug-in, each with the folders it works in
// held: the host folders, the data folder and the installed plug-in folders.
TEST_P(ForeignFlockTest, EveryRunEndsAsWithoutTheFlocks) {
  installer::machine state;
  state.runtime_installed = true;
  state.certificate_marker = true;
  state.adobe_installed = "1.60.0.0";
  state.illustrator_years = {2022};
  state.lightroom_variants = {1};
  state.lightroom_installed = true;
  installer::prepare_machine(root_, state);
  const fs::path& r = root_.path();
  const fs::path extension = payload::cep_extension_folder(r);
  const fs::path lightroom = payload::lightroom_plugin_folder(r, 1);
  const fs::path aip = payload::illustrator_plugin_file(r, 2022);
  root_.write_file(fs::relative(aip, r), "aip payload");
  installer::updater_standin_process standin(root_.path());
  const fs::path data = payload::data_folder(r) / "Plugins";
  const std::vector<fs::path> hosts{extension.parent_path(), aip.parent_path(), lightroom.parent_path(),
                                    data};

  {
    // The uninstall locks each plug-in folder it sets aside.
    const auto holder = hold({hosts[0], hosts[1], hosts[2], hosts[3], extension, lightroom});
    const program_run query = run("SYSTEM", "/qnu");
    EXPECT_EQ(query.exit_status, 24) << query.output;  // both plug-ins want an upgrade
    const program_run uninstall = run("SYSTEM", "/au");
    EXPECT_EQ(uninstall.exit_status, 0) << uninstall.output;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(extension)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(lightroom)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(aip)));
  for (const fs::path& host : {hosts[0], hosts[2]}) EXPECT_FALSE(holds_removal(host)) << host;

  {
    const auto holder = hold(hosts);
    const program_run adobe = run("SYSTEM", "/ic 5c018ceeb4979712");
    EXPECT_EQ(adobe.exit_status, 0) << adobe.output;
    EXPECT_EQ(adobe.result, "8192");
    const program_run lightroom_install = run("alice", "/i d53155da84dfb749");
    EXPECT_EQ(lightroom_install.exit_status, 0) << lightroom_install.output;
  }
  EXPECT_EQ(payload::snapshot(extension), payload::snapshot(data / "CEP/NorvCorvidaPlusAdobe"));
  EXPECT_EQ(payload::snapshot(lightroom),
            payload::snapshot(data / "LightroomClassic/NorvCorvidaPlusLrC.lrplugin"));
  EXPECT_TRUE(fs::is_regular_file(aip));
}

INSTANTIATE_TEST_SUITE_P(Locks, ForeignFlockTest,
                         ::testing::Values(foreign_case{"NobodyHoldsAnything", 0},
                                           foreign_case{"SharedFlocks", LOCK_SH},
                                           foreign_case{"ExclusiveFlocks", LOCK_EX}),
                         [](const ::testing::TestParamInfo<foreign_case>& info) { return info.param.name; });

}  // namespace
}  // namespace plugin_installer_app_testing
