#pragma once
// Terminal-services sessions of the stand-in machine: the "sessions" of .system/machine.json,
// in file order, with states "active" (0), "connected" (1), "disconnected" (4), "listen" (6),
// an optional "user" and the "console" mark. Any thread may call these functions.

#include "win/handles.h"
#include "win/types.h"

namespace win {

enum WTS_CONNECTSTATE_CLASS {
  WTSActive = 0,
  WTSConnected = 1,
  WTSConnectQuery = 2,
  WTSShadow = 3,
  WTSDisconnected = 4,
  WTSIdle = 5,
  WTSListen = 6,
  WTSReset = 7,
  WTSDown = 8,
  WTSInit = 9,
};

enum WTS_INFO_CLASS { WTSUserName = 5 };

struct WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};

inline const HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;

// The sessions in order, in memory that WTSFreeMemory releases.
BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, WTS_SESSION_INFOW** sessions,
                           DWORD* count);
void WTSFreeMemory(void* memory);
// The console session's id, or 0xFFFFFFFF when no session is at the console.
DWORD WTSGetActiveConsoleSessionId();
// WTSUserName of a session ("" when nobody is logged on there); unknown session:
// ERROR_INVALID_PARAMETER.
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD session, WTS_INFO_CLASS info_class, LPWSTR* buffer,
                                 DWORD* bytes);
// A primary token of the session's user, owned by the caller (CloseHandle). Only the SYSTEM
// account may ask (else ERROR_PRIVILEGE_NOT_HELD); a session without a user gives
// ERROR_NO_TOKEN.
BOOL WTSQueryUserToken(DWORD session, HANDLE* token);

}  // namespace win
