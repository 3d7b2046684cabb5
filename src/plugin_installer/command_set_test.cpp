/*
 * Feeds command lines to CCommandSet and checks the result code, the flags and the GUID list that
 * come out. Table cases cover the switches and the token rules; two further tests cover parameters
 * too short for a GUID list and the walk over the parsed GUIDs. Every case parses with a fresh
 * object, so no flag or GUID carries over.
 */
#include "plugin_installer/command_set.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Case {
  const wchar_t* parameters;
  int result;
  int CCommandSet::*flag;  // the one flag set, or null for none
  std::vector<std::wstring> guids;
};

// A flag missing from this list goes unchecked in the table test, so a new switch needs its flag
// here too.
const int CCommandSet::*const kFlags[] = {
    &CCommandSet::m_bImportCertsAndInstall, &CCommandSet::m_bInstall,
    &CCommandSet::m_bUnInstallAll,          &CCommandSet::m_bUpgrade,
    &CCommandSet::m_bRestoreTrustedVars,    &CCommandSet::m_bTestNotification,
    &CCommandSet::m_bQueryUpgradeNeeded,    &CCommandSet::m_bCheckForAddins,
    &CCommandSet::m_bImportCerts,           &CCommandSet::m_bUpgradeOtherAccts,
    &CCommandSet::m_bSilentUpdate,
};

TEST(CommandSet, OneSwitchPerRunAndTheGuidsAfterInstall) {
  // "/qnu" also contains "/q", and "/ic" contains "/i", so these rows pin the order of matching.
  // Tokens of 15 and 17 characters are both dropped, which gives NO_GUID while the install flag
  // stays set.
  const Case cases[] = {
      {L"/i 18f4ca02ad3f3a1b d53155da84dfb749",
       0,
       &CCommandSet::m_bInstall,
       {L"18f4ca02ad3f3a1b", L"d53155da84dfb749"}},
      {L"/i 18f4ca02ad3f3a1 18f4ca02ad3f3a1b1", CCommandSet::NO_GUID, &CCommandSet::m_bInstall, {}},
      {L"/ic 18f4ca02ad3f3a1b", 0, &CCommandSet::m_bImportCertsAndInstall, {L"18f4ca02ad3f3a1b"}},
      {L"/qnu", 0, &CCommandSet::m_bQueryUpgradeNeeded, {}},
      {L"/q", 0, &CCommandSet::m_bCheckForAddins, {}},
      {L"/au /p", 0, &CCommandSet::m_bUnInstallAll, {}},
      {L"/I 18f4ca02ad3f3a1b", CCommandSet::NO_SWITCH, nullptr, {}},
      {L"/P", CCommandSet::NO_SWITCH, nullptr, {}},
      {L"/i 18f4ca02ad3f3a1b\t5c018ceeb4979712\n6318a727d31bc5d7",
       0,
       &CCommandSet::m_bInstall,
       {L"18f4ca02ad3f3a1b", L"5c018ceeb4979712", L"6318a727d31bc5d7"}},
      // The GUID text starts at a fixed offset from the start of the parameters.
      {L"xx/i 18f4ca02ad3f3a1b", 0, &CCommandSet::m_bInstall, {L"18f4ca02ad3f3a1b"}},
      {L"/su", 0, &CCommandSet::m_bSilentUpdate, {}},
      {L"/test1", 0, &CCommandSet::m_bTestNotification, {}},
      {L"", CCommandSet::NO_SWITCH, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.parameters, c.parameters + std::wcslen(c.parameters)));
    CCommandSet commands;
    commands.SetCommandLine(c.parameters);
    EXPECT_EQ(commands.ProcessCommandSet(), c.result);
    // A null c.flag equals no entry, so every flag must then be 0.
    for (const auto flag : kFlags) EXPECT_EQ(commands.*flag, flag == c.flag ? 1 : 0);
    EXPECT_EQ(commands.m_vecGuids, c.guids);
  }
}

TEST(CommandSet, InstallSwitchShorterThanTheGuidOffsetThrowsOutOfRange) {
  for (const wchar_t* parameters : {L"/i", L"/ic"}) {
    CCommandSet commands;
    commands.SetCommandLine(parameters);
    try {
      commands.ProcessCommandSet();
      // Not fatal, so "/ic" is still tried after "/i" fails.
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ(error.what(), "invalid string position");
    }
  }
}

TEST(CommandSet, GuidWalkEndsWithEmptyStringsAndRestarts) {
  CCommandSet commands;
  commands.SetCommandLine(L"/i 18f4ca02ad3f3a1b d53155da84dfb749");
  ASSERT_EQ(commands.ProcessCommandSet(), 0);
  // A non-empty start value shows that the call overwrites the string.
  std::wstring guid = L"stale";
  commands.GetFirstGuid(guid);
  EXPECT_EQ(guid, L"18f4ca02ad3f3a1b");
  commands.GetNextGuid(guid);
  EXPECT_EQ(guid, L"d53155da84dfb749");
  // Calls past the end must keep giving the empty string.
  for (int i = 0; i < 3; ++i) {
    commands.GetNextGuid(guid);
    EXPECT_EQ(guid, L"");
  }
  commands.GetFirstGuid(guid);
  EXPECT_EQ(guid, L"18f4ca02ad3f3a1b");
}

}  // namespace
