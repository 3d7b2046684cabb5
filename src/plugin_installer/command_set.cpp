#include "plugin_installer/command_set.h"

#include <iterator>
#include <sstream>
#include <stdexcept>

#include "logging/log.h"

namespace {

// An integration GUID is 16 lower-case hexadecimal digits; any 16-character token is taken.
constexpr std::size_t kGuidLength = 16;

// A switch of the command set: its text, its flag, and where its GUIDs begin.
struct Switch {
  const wchar_t* text;
  int CCommandSet::*flag;
  std::size_t guid_offset;  // 0: the switch takes no GUIDs
};

// In match order: the first switch found wins, so one run carries one request. A GUID offset
// counts from the start of the parameters, not from where the switch was found.
constexpr Switch kSwitches[] = {
    {L"/ic", &CCommandSet::m_bImportCertsAndInstall, 4},
    {L"/i", &CCommandSet::m_bInstall, 3},
    {L"/au", &CCommandSet::m_bUnInstallAll, 0},
    {L"/p", &CCommandSet::m_bUpgrade, 0},
    {L"/r", &CCommandSet::m_bRestoreTrustedVars, 0},
    {L"/test1", &CCommandSet::m_bTestNotification, 0},
    {L"/qnu", &CCommandSet::m_bQueryUpgradeNeeded, 0},
    {L"/q", &CCommandSet::m_bCheckForAddins, 0},
    {L"/c", &CCommandSet::m_bImportCerts, 0},
    {L"/k", &CCommandSet::m_bUpgradeOtherAccts, 0},
    {L"/su", &CCommandSet::m_bSilentUpdate, 0},
};

// The switch that `parameters` are read as, or null when they hold none.
const Switch* FindSwitch(const std::wstring& parameters) {
  for (const Switch& entry : kSwitches)
    if (parameters.find(entry.text) != std::wstring::npos) return &entry;
  return nullptr;
}

}  // namespace

void CCommandSet::SetCommandLine(const std::wstring& parameters) {
  NORV_LOG_INFO("CCommandSet::SetCommandLine()\n");
  m_strCommandLine = parameters;
}

int CCommandSet::ProcessCommandSet() {
  NORV_LOG_INFO("CCommandSet::ProcessCommandSet()\n");
  const Switch* found = FindSwitch(m_strCommandLine);
  if (found == nullptr) return NO_SWITCH;
  this->*found->flag = 1;
  if (found->guid_offset == 0) return SUCCESS;
  if (found->guid_offset > m_strCommandLine.size()) throw std::out_of_range("invalid string position");
  return ExtractGuids(m_strCommandLine.substr(found->guid_offset)) == 0 ? NO_GUID : SUCCESS;
}

bool CCommandSet::IsSilentUpdate(const std::wstring& parameters) {
  const Switch* found = FindSwitch(parameters);
  return found != nullptr && found->flag == &CCommandSet::m_bSilentUpdate;
}

int CCommandSet::ExtractGuids(const std::wstring& text) {
  NORV_LOG_INFO("CCommandSet::ExtractGuids()\n");
  std::wistringstream tokens(text);
  int appended = 0;
  for (std::wstring token; tokens >> token;) {
    NORV_LOG_DEBUG("%ls\n", token.c_str());
    if (token.size() != kGuidLength) continue;
    m_vecGuids.push_back(token);
    ++appended;
  }
  return appended;
}

void CCommandSet::GetFirstGuid(std::wstring& guid) {
  NORV_LOG_INFO("CCommandSet::GetFirstGuid()\n");
  m_nGuidIndex = 0;
  GetNextGuid(guid);
}

void CCommandSet::GetNextGuid(std::wstring& guid) {
  NORV_LOG_INFO("CCommandSet::GetNextGuid()\n");
  guid.clear();
  if (m_nGuidIndex >= 0 && static_cast<std::size_t>(m_nGuidIndex) < m_vecGuids.size())
    guid = m_vecGuids[static_cast<std::size_t>(m_nGuidIndex++)];
}
