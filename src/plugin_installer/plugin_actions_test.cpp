// The plug-in actions on the fixture machine, where a whole run would hide the answer: the
// other accounts' upgrade decision and the sums of the query actions.

#include <string>

#include <gtest/gtest.h>

#include "plugin_installer/quillet_lib_app.h"
#include "standins/clock.h"
#include "testing/installer_harness/fixture_machine.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace {

namespace installer = testing_support::installer;

class PlugInActionsTest : public testing_support::SystemRootTest {
 protected:
  standins::clock::virtual_time clock_ = standins::clock::use_virtual();
  CTrustVarMgr trust_;
};

// The rule: the first installed add-in's version, read up to its third dot with the second part's
// leading zeros dropped, is older than 2.0.52.
TEST_F(PlugInActionsTest, OtherAccountsNeedAnUpgradeBelowTwoZeroFiftyTwo) {
  const struct {
    const char* installed;  // Excel's DisplayVersion; empty: no add-in installed
    bool needed;
    const char* logged;  // the part of the version the decision looks at; empty: nothing logged
  } cases[] = {
      {"", false, ""},
      {"1.70", false, ""},             // fewer than two dots
      {"2.x.1.0", false, ""},          // not numbers
      {"1.70.4.0", true, "1.70.4"},
      {"2.00.51.0", true, "2.0.51"},   // "2.00.52" read the same way: 2.0.51 is older
      {"2.0.52", false, "2.0.52"},
      {"2.00.52.0", false, "2.0.52"},  // equal once the leading zeros are dropped
      {"2.0.100.0", false, "2.0.100"}, // numbers, not texts, are compared
      {"10.05.1", false, "10.5.1"},
      {"1.105.2.0", true, "1.105.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    testing_support::TempSystemRoot root;  // a fresh hive for each case
    installer::machine state;
    state.host_tools = false;
    if (*c.installed != '\0') state.addins = {{"Excel", c.installed}};
    installer::prepare_machine(root, state);
    CQuilletLibApp app(trust_);
    app.LoadPlugInSet();
    testing_support::LogCapture log;
    EXPECT_EQ(app.IsSecondaryAcctUpgradeNeeded(), c.needed);
    const auto logged = log.matching("IsSecondaryAcctUpgradeNeeded:plug-in versions");
    if (*c.logged == '\0') {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].text, std::string("IsSecondaryAcctUpgradeNeeded:plug-in versions: installed = ") + c.logged +
                                    ", incoming = 2.00.52\n");
    }
  }
}

TEST_F(PlugInActionsTest, TheFirstInstalledAddInInLoadOrderGivesTheVersion) {
  installer::prepare_machine(root_, {.host_tools = false, .addins = {{"Word", "1.2.3.0"}, {"PowerPoint", "4.5.6.0"}}});
  CQuilletLibApp app(trust_);
  EXPECT_EQ(app.FindInstalledAddinVersion(), L"");  // no plug-ins loaded
  app.LoadPlugInSet();
  EXPECT_EQ(app.FindInstalledAddinVersion(), L"4.5.6.0");  // PowerPoint comes before Word
}

TEST_F(PlugInActionsTest, QueriesSumTheBitsOfThePlugInsConcerned) {
  installer::prepare_machine(root_, {.host_tools = false,
                                     .runtime_installed = true,
                                     .adobe_installed = "1.70.4.0",
                                     .addins = {{"PowerPoint", "1.60.0.0"}, {"Word", "1.70.4.0"}}});
  CQuilletLibApp app(trust_);
  app.m_strIncomingVersion = L"1.70.4";
  app.LoadPlugInSet();
  EXPECT_EQ(app.ProcessPlugIn(CQuilletLibApp::ACTION_REPORT_INSTALLED, L"", 1), 8 | 1 | 4);
  EXPECT_EQ(app.ProcessPlugIn(CQuilletLibApp::ACTION_REPORT_UPGRADE_NEEDED, L"", 1), 1);
  // An unknown action changes nothing: the walk ends with the starting result.
  EXPECT_EQ(app.ProcessPlugIn(3, L"18f4ca02ad3f3a1b", 0), CQuilletLibApp::GUID_NOT_HANDLED);
}

}  // namespace
