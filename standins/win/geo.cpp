#include "win/geo.h"

#include <cwchar>
#include <string>

#include "win/last_error.h"
#include "win/registry.h"

namespace win {
namespace {

// Copies `text` the way the geo functions do: size probe, short buffer, or the text.
int copy_out(const std::wstring& text, LPWSTR buffer, int size) {
  const int needed = static_cast<int>(text.size() + 1);
  if (size == 0) return needed;
  if (buffer == nullptr || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return needed;
}

}  // namespace

int GetUserDefaultGeoName(LPWSTR name, int size) {
  wchar_t buffer[64] = {};
  DWORD bytes = 2 * 64;  // the buffer's size in UTF-16 bytes
  const LONG rc = RegGetValueW(HKEY_CURRENT_USER, L"Control Panel\\International\\Geo", L"Name",
                               RRF_RT_REG_SZ, nullptr, buffer, &bytes);
  if (rc != ERROR_SUCCESS || buffer[0] == L'\0') {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return copy_out(buffer, name, size);
}

int GetGeoInfoEx(LPCWSTR location, GEOTYPE type, LPWSTR data, int size) {
  if (location == nullptr || *location == L'\0' || type != GEO_NAME || size < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return copy_out(location, data, size);
}

}  // namespace win
