#pragma once
// Icons of the stand-in shell. An icon is a PNG image; nothing is decoded (see win/gdiplus.h):
//   - an executable's icon is the side-car "<exe>.icon.png" beside it;
//   - the stock application icon is a PNG built into the stand-in.
// Icon and bitmap handles are objects of this layer: each one made here is released exactly once
// (DestroyIcon, DeleteObject); a released or unknown handle gives FALSE and last error 6. Any
// thread may use a handle, one thread at a time.

#include "win/types.h"

namespace win {

struct HICON__;
using HICON = HICON__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;

// The icon at `index` of the file. S_OK with new icons in `large` and `small` (each may be null);
// S_FALSE when the file has no such icon (no side-car, or an index other than 0); E_FAIL when the
// side-car is not a PNG; HRESULT_FROM_WIN32(2) when the file itself is missing. `flags` and
// `icon_size` change nothing: the image is the side-car's at its own size.
HRESULT SHDefExtractIconW(LPCWSTR icon_file, int index, UINT flags, HICON* large, HICON* small,
                          UINT icon_size);

enum SHSTOCKICONID : int { SIID_APPLICATION = 2 };
inline constexpr UINT SHGSI_ICON = 0x100;
inline constexpr UINT MAX_PATH_STOCK = 260;

struct SHSTOCKICONINFO {
  DWORD cbSize;
  HICON hIcon;
  int iSysImageIndex;
  int iIcon;
  wchar_t szPath[MAX_PATH_STOCK];
};

// Only SIID_APPLICATION is known; with SHGSI_ICON `hIcon` is a new icon. E_INVALIDARG for another
// id or a `cbSize` other than sizeof(SHSTOCKICONINFO).
HRESULT SHGetStockIconInfo(SHSTOCKICONID id, UINT flags, SHSTOCKICONINFO* info);

struct ICONINFO {
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  HBITMAP hbmMask;
  HBITMAP hbmColor;
};

// Two new bitmaps: the colour bitmap holds the icon's image, the mask is empty. The caller
// deletes both with DeleteObject.
BOOL GetIconInfo(HICON icon, ICONINFO* info);
BOOL DestroyIcon(HICON icon);
BOOL DeleteObject(HBITMAP bitmap);

}  // namespace win
