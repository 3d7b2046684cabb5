#pragma once
// The shell link object of the stand-in platform. A saved link is a small UTF-8 text file:
//   [NorvShellLink]
//   Target=<path>
//   WorkingDirectory=<path>
//   AppUserModelID=<id>
// Made with CoCreateInstance(CLSID_ShellLink, ..., IID_IShellLinkW); its property store and
// persist-file facets come from QueryInterface. One object may load one link file after another
// (the scan of installed applications reuses it). One object is used by one thread at a time.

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

struct WIN32_FIND_DATAW;  // never filled: callers pass null

inline constexpr DWORD SLR_NO_UI = 0x1;
inline constexpr DWORD SLR_NOUPDATE = 0x8;
inline constexpr DWORD SLR_NOSEARCH = 0x10;
inline constexpr DWORD SLR_NOTRACK = 0x20;
inline constexpr DWORD SLGP_RELATIVEPRIORITY = 0x8;
inline constexpr DWORD STGM_READ = 0x0;

struct IShellLinkW : IUnknown {
  virtual HRESULT SetPath(LPCWSTR file) = 0;
  virtual HRESULT SetWorkingDirectory(LPCWSTR folder) = 0;
  // S_OK once a link file was loaded (there is nothing to track on this platform), else E_FAIL.
  virtual HRESULT Resolve(HWND window, DWORD flags) = 0;
  // The loaded target as a native path: S_OK; S_FALSE (and "") for an empty target; E_FAIL when
  // nothing was loaded; HRESULT_FROM_WIN32(122) (last error 122) when the target does not fit in
  // `size` UTF-16 units with its NUL.
  virtual HRESULT GetPath(LPWSTR file, int size, WIN32_FIND_DATAW* find_data, DWORD flags) = 0;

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
  // Reads a link file written by Save. A target in Windows form ("C:\...") is converted into the
  // system root (standins::path::from_windows). A missing file gives HRESULT_FROM_WIN32(2), a file
  // that is not such a link (or larger than 64 KiB) E_FAIL, each with the last error set (2, 13).
  virtual HRESULT Load(LPCWSTR file, DWORD mode) = 0;

 protected:
  ~IPersistFile() = default;
};

inline constexpr CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
inline constexpr IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

}  // namespace win
