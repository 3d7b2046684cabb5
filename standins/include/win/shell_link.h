#pragma once
// The shell link object of the stand-in platform. A saved link is a small UTF-8 text file:
//   [NorvShellLink]
//   Target=<path>
//   WorkingDirectory=<path>
//   AppUserModelID=<id>
// Made with CoCreateInstance(CLSID_ShellLink, ..., IID_IShellLinkW); its property store and
// persist-file facets come from QueryInterface. One object is used by one thread at a time.

#include "win/com.h"

namespace win {

using VARTYPE = std::uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_LPWSTR = 31;

struct PROPVARIANT {
  VARTYPE vt;
  LPWSTR pwszVal;
};
// Releases what the value holds (task memory) and empties it.
HRESULT PropVariantClear(PROPVARIANT* value);

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
  friend bool operator==(const PROPERTYKEY&, const PROPERTYKEY&) = default;
};
inline constexpr PROPERTYKEY PKEY_AppUserModel_ID = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

struct IShellLinkW : IUnknown {
  virtual HRESULT SetPath(LPCWSTR file) = 0;
  virtual HRESULT SetWorkingDirectory(LPCWSTR folder) = 0;

 protected:
  ~IShellLinkW() = default;
};

struct IPropertyStore : IUnknown {
  // Only PKEY_AppUserModel_ID with a VT_LPWSTR value; E_INVALIDARG otherwise.
  virtual HRESULT SetValue(const PROPERTYKEY& key, const PROPVARIANT& value) = 0;
  virtual HRESULT Commit() = 0;

 protected:
  ~IPropertyStore() = default;
};

struct IPersistFile : IUnknown {
  // Writes the link file (native path, replaced when present); the folder must exist.
  virtual HRESULT Save(LPCWSTR file, BOOL remember) = 0;

 protected:
  ~IPersistFile() = default;
};

inline constexpr CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
inline constexpr IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

}  // namespace win
