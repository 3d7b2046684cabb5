#pragma once
// The stand-in registry: hives, keys and typed values kept in
// <root>/.system/databases/registry.sqlite, shared safely by every process of one system root.
//
// Shape and numbers follow the Windows functions the system calls. Top keys are
// HKEY_LOCAL_MACHINE and HKEY_USERS; HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes and
// HKEY_CURRENT_USER is HKU\<SID> of the calling thread's account (made on first use).
// KEY_WOW64_32KEY redirects HKLM\SOFTWARE\X to HKLM\SOFTWARE\WOW6432Node\X.
// Key and value names compare without regard to case and keep the case they were written in.
//
// Every function returns ERROR_SUCCESS or a Windows error number (and also sets the thread's
// last error on failure). Each write is one transaction. Handles may be used from any thread;
// closing a handle while another thread uses it is the caller's error, as on Windows.
//
// String data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is stored as UTF-16LE and every size is in
// bytes of that form. The `wchar_t` overloads convert: they take and give wide text while their
// sizes still count UTF-16 bytes; size a REG_SZ write with standins::reg_sz_bytes, because
// wcslen counts code points, not UTF-16 units.

#include <cstdint>
#include <string_view>

#include "win/files.h"  // FILETIME, DELETE
#include "win/last_error.h"
#include "win/types.h"

namespace win {

struct HKEY__;
using HKEY = HKEY__*;
using BYTE = std::uint8_t;
using REGSAM = DWORD;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003});

// Access rights and views.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// RegGetValueW type restrictions and flags.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;

// RegCreateKeyExW options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Limits, in UTF-16 units.
inline constexpr DWORD kMaxKeyNameUnits = 255;
inline constexpr DWORD kMaxValueNameUnits = 16383;

LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM sam, HKEY* result);
LONG RegOpenKeyW(HKEY key, LPCWSTR sub_key, HKEY* result);
LONG RegCreateKeyW(HKEY key, LPCWSTR sub_key, HKEY* result);
LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class, DWORD options, REGSAM sam,
                     const void* security, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);

// Exact bytes of a value. A null `data` asks for the size; a short buffer gives ERROR_MORE_DATA
// with the size needed. The type is reported, never checked.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
// The same, with the bytes read as UTF-16LE text whatever the type (pairs give one wide
// character, lone surrogates stay single elements); `size` counts UTF-16 bytes.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, wchar_t* data, DWORD* size);

// Reads `value` of `sub_key` (or of `key` when null) if its type is allowed by `flags`, else
// ERROR_UNSUPPORTED_TYPE. String data is written as wide text into `data` (a wchar_t buffer)
// and always ends with a NUL that `size` counts; other types are written as bytes.
LONG RegGetValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value, DWORD flags, DWORD* type, void* data,
                  DWORD* size);

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// Wide text encoded as UTF-16LE: the first `size` bytes of that encoding are stored.
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const wchar_t* data, DWORD size);
// As RegSetValueExW on `sub_key` (created when missing); string types take wide text.
LONG RegSetKeyValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value, DWORD type, const void* data, DWORD size);
LONG RegDeleteValueW(HKEY key, LPCWSTR name);
// Deletes the subkeys and values of `sub_key` (or of `key` when null); the key itself stays when
// `sub_key` is null, as on Windows.
LONG RegDeleteTreeW(HKEY key, LPCWSTR sub_key);

// Counts and longest lengths (names in UTF-16 units without the NUL, data in bytes).
LONG RegQueryInfoKeyW(HKEY key, LPWSTR key_class, DWORD* class_size, DWORD* reserved, DWORD* sub_keys,
                      DWORD* max_sub_key_len, DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len,
                      DWORD* max_value_len, DWORD* security_descriptor, FILETIME* last_write);
// Subkeys in the order of their folded names; ERROR_NO_MORE_ITEMS past the end, ERROR_MORE_DATA
// when the name does not fit. `name_size` is in characters: in with the NUL, out without.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD* reserved, LPWSTR key_class,
                   DWORD* class_size, FILETIME* last_write);
// Values in creation order (a rewrite keeps the place); data as exact bytes.
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* data_size);

}  // namespace win

namespace standins {

// The byte count of `text` stored as REG_SZ: 2 x (UTF-16 units + 1).
win::DWORD reg_sz_bytes(std::wstring_view text) noexcept;

}  // namespace standins
