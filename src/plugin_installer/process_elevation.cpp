/*
 * Asks the process's own token whether it is elevated; a token that cannot be opened or read
 * counts as not elevated.
 */
#include "plugin_installer/process_elevation.h"

#include "win/handles.h"
#include "win/security_identity.h"

bool IsProcessElevated() {
  win::HANDLE token = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token)) return false;
  win::TOKEN_ELEVATION elevation{};
  win::DWORD size = 0;
  const bool read = win::GetTokenInformation(token, win::TokenElevation, &elevation, sizeof elevation, &size);
  // Closed before the result is judged, so a failed read leaks no handle.
  win::CloseHandle(token);
  return read && elevation.TokenIsElevated != 0;
}
