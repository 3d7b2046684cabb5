#pragma once
// The GDI+ flat functions of the stand-in platform, for PNG images only.
//
// No image is decoded or encoded: an image keeps the bytes of the PNG it came from (a file, or an
// icon's colour bitmap), and saving it with the PNG encoder writes those bytes. Other formats are
// refused: loading a file that is not a PNG gives UnknownImageFormat, saving with another encoder
// NotImplemented. Locks hand out real pixel buffers of the size the requested format needs
// (zeroed), and a bitmap made over a held lock's buffer saves the locked image's PNG. What would
// read wrong memory on Windows fails here: a 32-bit bitmap over rows that are too short is
// refused (InvalidParameter), and a bitmap whose buffer is not a held lock any more (the lock was
// released) cannot be saved (Win32Error).
//
// Every function but startup and shutdown needs a running GdiplusStartup (else
// GdiplusNotInitialized). Any thread; one image is used by one thread at a time.

#include <cstdint>

#include "win/com.h"
#include "win/global_memory.h"
#include "win/icons.h"

namespace win {

using BYTE = std::uint8_t;
using INT = std::int32_t;
using UINT32 = std::uint32_t;
using ULONG_PTR = std::uintptr_t;
using UINT_PTR = std::uintptr_t;
using PixelFormat = std::int32_t;
struct HPALETTE__;
using HPALETTE = HPALETTE__*;

enum GpStatus : std::int32_t {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
};

inline constexpr PixelFormat PixelFormat8bppIndexed = 0x00030803;
inline constexpr PixelFormat PixelFormat24bppRGB = 0x00021808;
inline constexpr PixelFormat PixelFormat32bppRGB = 0x00022009;
inline constexpr PixelFormat PixelFormat32bppARGB = 0x0026200A;
inline constexpr PixelFormat PixelFormat48bppRGB = 0x0010300C;
inline constexpr PixelFormat PixelFormat64bppARGB = 0x0034400D;
// Bits per pixel of a format.
constexpr UINT GetPixelFormatSize(PixelFormat format) { return (static_cast<UINT>(format) >> 8) & 0xFF; }

struct GdiplusStartupInput {
  UINT32 GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};

GpStatus GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void* output);
void GdiplusShutdown(ULONG_PTR token);

struct ImageCodecInfo {
  CLSID Clsid;
  GUID FormatID;
  const wchar_t* CodecName;
  const wchar_t* DllName;
  const wchar_t* FormatDescription;
  const wchar_t* FilenameExtension;
  const wchar_t* MimeType;
  DWORD Flags;
  DWORD Version;
  DWORD SigCount;
  DWORD SigSize;
  const BYTE* SigPattern;
  const BYTE* SigMask;
};

// The encoders: BMP, JPEG, GIF, TIFF and PNG ("image/png"), in that order. `size` is the bytes
// GdipGetImageEncoders needs for all of them.
GpStatus GdipGetImageEncodersSize(UINT* count, UINT* size);
GpStatus GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders);

// Images and bitmaps. A bitmap is also an image (GpBitmap* converts to GpImage*).
struct GpImage {
  GpImage(const GpImage&) = delete;
  GpImage& operator=(const GpImage&) = delete;

 protected:
  GpImage() = default;
  ~GpImage() = default;
};
struct GpBitmap : GpImage {
 protected:
  GpBitmap() = default;
  ~GpBitmap() = default;
};

struct GpRect {
  INT X, Y, Width, Height;
};
inline constexpr UINT ImageLockModeRead = 1;
inline constexpr UINT ImageLockModeWrite = 2;

struct BitmapData {
  UINT Width;
  UINT Height;
  INT Stride;
  ::win::PixelFormat PixelFormat;
  void* Scan0;
  UINT_PTR Reserved;
};

struct EncoderParameters;  // never given: callers pass null

GpStatus GdipLoadImageFromFile(const wchar_t* file, GpImage** image);
GpStatus GdipCreateBitmapFromHBITMAP(HBITMAP bitmap, HPALETTE palette, GpBitmap** result);
// A bitmap over `scan0` (borrowed, not copied); `stride` must cover a row of `format`.
GpStatus GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format, BYTE* scan0,
                                   GpBitmap** result);
GpStatus GdipGetImageWidth(GpImage* image, UINT* width);
GpStatus GdipGetImageHeight(GpImage* image, UINT* height);
GpStatus GdipGetImagePixelFormat(GpImage* image, PixelFormat* format);
// One lock at a time per bitmap (else WrongState); `rect` null means the whole bitmap.
GpStatus GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, UINT flags, PixelFormat format,
                            BitmapData* data);
GpStatus GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* data);
GpStatus GdipSaveImageToStream(GpImage* image, IStream* stream, const CLSID* encoder,
                               const EncoderParameters* parameters);
GpStatus GdipDisposeImage(GpImage* image);

}  // namespace win
