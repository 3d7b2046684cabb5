#pragma once
// The user's geographical location: the "Name" value under the effective account's
// HKEY_CURRENT_USER\Control Panel\International\Geo. Kernel32's table (win/modules.h) exports
// both functions. Any thread.

#include "win/types.h"

namespace win {

using GEOTYPE = DWORD;
inline constexpr GEOTYPE GEO_NAME = 17;

// Characters written with the NUL; with `size` 0 the characters needed. 0 on failure:
// ERROR_INSUFFICIENT_BUFFER for a short buffer, ERROR_FILE_NOT_FOUND when no location is set.
int GetUserDefaultGeoName(LPWSTR name, int size);
// GEO_NAME of a location is its name; other types fail with ERROR_INVALID_PARAMETER.
int GetGeoInfoEx(LPCWSTR location, GEOTYPE type, LPWSTR data, int size);

}  // namespace win
