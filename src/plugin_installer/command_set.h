#pragma once
// CCommandSet: the parameters of one run (the command line without the privilege marker) read as
// exactly one request, a switch flag, and for /i and /ic a list of integration GUIDs.
//
// The application owns one object: SetCommandLine, then ProcessCommandSet once, then it reads the
// flags and walks the GUIDs with GetFirstGuid and GetNextGuid. Used on one thread.

#include <string>
#include <vector>

#include "plugin_installer/result_codes.h"

class CCommandSet : public PlugInResultCodes {
 public:
  CCommandSet() = default;

  void SetCommandLine(const std::wstring& parameters);

  // Sets the flag of the first switch (in the table's order) found anywhere in the parameters and,
  // for /ic and /i, reads the GUIDs. 0, NO_SWITCH (1) or NO_GUID (3). /i or /ic with parameters
  // shorter than the GUID offset throws std::out_of_range ("invalid string position"), which the
  // program's entry reports.
  int ProcessCommandSet();

  // Whether `parameters` are read as a silent update: /su is the first switch found in them. Reads
  // nothing else and logs nothing.
  static bool IsSilentUpdate(const std::wstring& parameters);

  // Appends each white-space separated token of exactly 16 characters; the number appended.
  int ExtractGuids(const std::wstring& text);

  // The GUIDs one by one; an empty string marks the end.
  void GetFirstGuid(std::wstring& guid);
  void GetNextGuid(std::wstring& guid);

  std::wstring m_strCommandLine;
  int m_bImportCertsAndInstall = 0;  // "/ic"
  int m_bInstall = 0;                // "/i"
  int m_bUnInstallAll = 0;           // "/au"
  int m_bUpgrade = 0;                // "/p"
  int m_bRestoreTrustedVars = 0;     // "/r"
  int m_bTestNotification = 0;       // "/test1"
  int m_bQueryUpgradeNeeded = 0;     // "/qnu"
  int m_bCheckForAddins = 0;         // "/q"
  int m_bImportCerts = 0;            // "/c"
  int m_bUpgradeOtherAccts = 0;      // "/k"
  int m_bSilentUpdate = 0;           // "/su"
  std::vector<std::wstring> m_vecGuids;
  int m_nGuidIndex = 0;
};
