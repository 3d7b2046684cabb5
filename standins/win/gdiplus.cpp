/*
 * Serves GDI+ image calls from PNG data, without decoding or encoding pixels here. An image is
 * either backed by a complete PNG, from a file or a bitmap handle, or laid over pixels that
 * someone else owns. Locking a PNG-backed image hands out a zeroed buffer and records which PNG it
 * stands for; a bitmap created over that buffer is saved by finding the record from its address
 * and writing that PNG. Such a bitmap must therefore be saved before the lock is released. One
 * mutex guards the live images and locks, and calls other than startup and shutdown are refused
 * while no startup is in effect.
 */
#include "win/gdiplus.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "image_objects.h"
#include "standins/file_bytes.h"
#include "standins/utf.h"

namespace win {
namespace {

namespace images = standins::images;

constexpr GUID kBmp = {0x557CF400, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr GUID kJpeg = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr GUID kGif = {0x557CF402, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr GUID kTiff = {0x557CF405, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr GUID kPng = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

struct Encoder {
  GUID clsid;
  const wchar_t* name;
  const wchar_t* extension;
  const wchar_t* mime_type;
};
constexpr Encoder kEncoders[] = {
    {kBmp, L"Built-in BMP Codec", L"*.BMP;*.DIB;*.RLE", L"image/bmp"},
    {kJpeg, L"Built-in JPEG Codec", L"*.JPG;*.JPEG;*.JPE;*.JFIF", L"image/jpeg"},
    {kGif, L"Built-in GIF Codec", L"*.GIF", L"image/gif"},
    {kTiff, L"Built-in TIFF Codec", L"*.TIF;*.TIFF", L"image/tiff"},
    {kPng, L"Built-in PNG Codec", L"*.PNG", L"image/png"},
};
constexpr UINT kEncoderCount = sizeof kEncoders / sizeof kEncoders[0];

std::atomic<int> g_started{0};
// Incremented before use, so the first token is 1 and 0 can mean no startup.
std::atomic<ULONG_PTR> g_next_token{0};

bool known_format(PixelFormat format) {
  switch (format) {
    case PixelFormat8bppIndexed:
    case PixelFormat24bppRGB:
    case PixelFormat32bppRGB:
    case PixelFormat32bppARGB:
    case PixelFormat48bppRGB:
    case PixelFormat64bppARGB:
      return true;
    default:
      return false;
  }
}

// Bytes of one row of `width` pixels, rounded up to 4 as GDI+ strides are.
std::size_t stride_of(UINT width, PixelFormat format) {
  // Widened before multiplying, so that on a 64-bit build a large width does not wrap. Five pixels
  // of 24 bits make 120 bits, (120 + 31) / 32 = 4 words, so 16 bytes for the 15 used.
  return ((std::size_t{width} * GetPixelFormatSize(format) + 31) / 32) * 4;
}

// Pixel memory handed out by GdipBitmapLockBits. Moving a Lock leaves the buffer where it is, so
// the address given to the caller and used as a key in State::locks stays good.
struct Lock {
  std::unique_ptr<unsigned char[]> buffer;
  std::size_t size = 0;
};

// Every image is a bitmap: one with a PNG of its own, or one over pixels it borrows.
class ImageObject final : public GpBitmap {
 public:
  images::shared_png png;  // null for a bitmap over borrowed pixels
  UINT width = 0;
  UINT height = 0;
  PixelFormat format = 0;
  // Only compared as an address, never read here. The pixels stay with the caller or with another
  // image's lock.
  const unsigned char* borrowed = nullptr;
  std::size_t borrowed_size = 0;
  std::optional<Lock> lock;
};

// Live images and held locks (the buffer's first byte -> its size and the locked image's PNG).
struct State {
  // Held for lookups in both containers and for as long as an object found there is used, since
  // GdipDisposeImage may delete it from another thread.
  std::mutex mutex;
  std::set<const ImageObject*> images;
  std::map<const unsigned char*, std::pair<std::size_t, images::shared_png>> locks;
};
State& state() {
  static State instance;
  return instance;
}

bool started() { return g_started.load() > 0; }

// The live image behind `image`, or null. The caller holds the state's mutex.
ImageObject* live(GpImage* image) {
  // The pointer serves only as a key until the set confirms it, so an unregistered image is not
  // dereferenced.
  auto* object = static_cast<ImageObject*>(image);
  return state().images.count(object) ? object : nullptr;
}

// Registers the object and gives up ownership; from then on GdipDisposeImage deletes it. Inserting
// before release() keeps the unique_ptr in charge should the insertion throw.
GpBitmap* adopt(std::unique_ptr<ImageObject> object) {
  std::lock_guard guard(state().mutex);
  state().images.insert(object.get());
  return object.release();
}

ImageObject* from_png(images::shared_png png) {
  auto object = std::make_unique<ImageObject>();
  object->width = png->width;
  object->height = png->height;
  object->format = png->pixel_format;
  object->png = std::move(png);
  return static_cast<ImageObject*>(adopt(std::move(object)));
}

// The caller holds the state's mutex. The record goes before the buffer, since its key is the
// buffer's address. Afterwards a bitmap borrowing that memory has no PNG to save.
void release_lock_locked(ImageObject& object) {
  if (!object.lock) return;
  state().locks.erase(object.lock->buffer.get());
  object.lock.reset();
}

// The PNG that saving `object` writes, or null when its pixels are not available.
images::shared_png png_to_save_locked(const ImageObject& object) {
  if (object.png) return object.png;
  if (object.borrowed == nullptr) return nullptr;
  // upper_bound finds the first buffer that starts after the pixels, so the one before it is the
  // only candidate to contain them. With a buffer of 400 bytes at 1000, pixels at 1200 fit up to
  // 200 bytes; 201 would end at 1401, past 1400, and give null.
  auto after = state().locks.upper_bound(object.borrowed);
  if (after == state().locks.begin()) return nullptr;
  const auto& [start, held] = *std::prev(after);
  if (object.borrowed + object.borrowed_size > start + held.first) return nullptr;
  // This is the whole PNG of the locked image, even when the lock or the borrowed rows cover just
  // a part of it.
  return held.second;
}

}  // namespace

GpStatus GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void* /*output*/) {
  if (token == nullptr || input == nullptr) return InvalidParameter;
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  ++g_started;
  *token = ++g_next_token;
  return Ok;
}

void GdiplusShutdown(ULONG_PTR token) {
  if (token == 0) return;
  int running = g_started.load();
  // A plain decrement could take the count below zero when shutdowns outnumber startups. A failed
  // exchange reloads running, so the check against 0 is made again on the fresh value.
  while (running > 0 && !g_started.compare_exchange_weak(running, running - 1)) {
  }
}

GpStatus GdipGetImageEncodersSize(UINT* count, UINT* size) {
  if (!started()) return GdiplusNotInitialized;
  if (count == nullptr || size == nullptr) return InvalidParameter;
  *count = kEncoderCount;
  *size = kEncoderCount * sizeof(ImageCodecInfo);
  return Ok;
}

GpStatus GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders) {
  if (!started()) return GdiplusNotInitialized;
  // The count must match exactly what GdipGetImageEncodersSize gave, while a larger buffer is
  // accepted.
  if (encoders == nullptr || count != kEncoderCount || size < kEncoderCount * sizeof(ImageCodecInfo))
    return InvalidParameter;
  for (UINT i = 0; i < kEncoderCount; ++i) {
    encoders[i] = ImageCodecInfo{kEncoders[i].clsid,
                                 kEncoders[i].clsid,
                                 kEncoders[i].name,
                                 nullptr,
                                 nullptr,
                                 kEncoders[i].extension,
                                 kEncoders[i].mime_type,
                                 0x10007,
                                 1,
                                 0,
                                 0,
                                 nullptr,
                                 nullptr};
  }
  return Ok;
}

GpStatus GdipLoadImageFromFile(const wchar_t* file, GpImage** image) {
  if (!started()) return GdiplusNotInitialized;
  if (image == nullptr) return InvalidParameter;
  *image = nullptr;
  const auto path = file ? standins::utf::to_utf8(file) : std::nullopt;
  if (!path || path->empty()) return InvalidParameter;
  std::string bytes;
  if (!standins::read_file_bytes(*path, images::kMaxFileBytes, bytes))
    return errno == ENOENT || errno == ENOTDIR ? FileNotFound : errno == EFBIG ? OutOfMemory : Win32Error;
  auto png = images::read_png(std::move(bytes));
  if (!png) return UnknownImageFormat;
  *image = from_png(std::make_shared<const images::png_image>(std::move(*png)));
  return Ok;
}

GpStatus GdipCreateBitmapFromHBITMAP(HBITMAP bitmap, HPALETTE /*palette*/, GpBitmap** result) {
  if (!started()) return GdiplusNotInitialized;
  if (result == nullptr) return InvalidParameter;
  *result = nullptr;
  images::shared_png png;
  if (!images::bitmap_image(bitmap, png) || !png) return InvalidParameter;  // no bitmap, or a mask
  *result = from_png(std::move(png));
  return Ok;
}

GpStatus GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format, BYTE* scan0,
                                   GpBitmap** result) {
  if (!started()) return GdiplusNotInitialized;
  if (result == nullptr) return InvalidParameter;
  *result = nullptr;
  if (width <= 0 || height <= 0 || !known_format(format)) return InvalidParameter;
  // Pixels of our own would have to be encoded, which this stand-in never does.
  if (scan0 == nullptr) return NotImplemented;
  const auto row = (std::size_t(width) * GetPixelFormatSize(format) + 7) / 8;
  // Negative strides, used for bottom-up rows, are refused, so scan0 is the lowest address of the
  // pixels.
  if (stride < 0 || std::size_t(stride) < row) return InvalidParameter;
  auto object = std::make_unique<ImageObject>();
  object->width = static_cast<UINT>(width);
  object->height = static_cast<UINT>(height);
  object->format = format;
  object->borrowed = scan0;
  // The last row counts without padding: 5 pixels of 24 bits, stride 16 and height 3 give 16 * 2 +
  // 15 = 47 bytes. Counting 48 could refuse a buffer that ends with its last pixel.
  object->borrowed_size = std::size_t(stride) * std::size_t(height - 1) + row;
  {
    // Over a held lock, the rows must lie inside its buffer: anything else would read past it.
    std::lock_guard guard(state().mutex);
    // This matches only a scan0 at the very start of a lock. Pixels that begin further in are
    // measured against the buffer when they are saved.
    const auto found = state().locks.find(scan0);
    if (found != state().locks.end() && object->borrowed_size > found->second.first) return InvalidParameter;
  }
  *result = adopt(std::move(object));
  return Ok;
}

GpStatus GdipGetImageWidth(GpImage* image, UINT* width) {
  if (!started()) return GdiplusNotInitialized;
  std::lock_guard guard(state().mutex);
  const ImageObject* object = live(image);
  if (object == nullptr || width == nullptr) return InvalidParameter;
  *width = object->width;
  return Ok;
}

GpStatus GdipGetImageHeight(GpImage* image, UINT* height) {
  if (!started()) return GdiplusNotInitialized;
  std::lock_guard guard(state().mutex);
  const ImageObject* object = live(image);
  if (object == nullptr || height == nullptr) return InvalidParameter;
  *height = object->height;
  return Ok;
}

GpStatus GdipGetImagePixelFormat(GpImage* image, PixelFormat* format) {
  if (!started()) return GdiplusNotInitialized;
  std::lock_guard guard(state().mutex);
  const ImageObject* object = live(image);
  if (object == nullptr || format == nullptr) return InvalidParameter;
  *format = object->format;
  return Ok;
}

GpStatus GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, UINT /*flags*/, PixelFormat format,
                            BitmapData* data) {
  if (!started()) return GdiplusNotInitialized;
  std::lock_guard guard(state().mutex);
  ImageObject* object = live(bitmap);
  if (object == nullptr || data == nullptr || !known_format(format)) return InvalidParameter;
  if (object->lock) return WrongState;
  const GpRect whole{0, 0, static_cast<INT>(object->width), static_cast<INT>(object->height)};
  const GpRect area = rect ? *rect : whole;
  // The sums are done in 64 bits: X = 2147483647 with Width = 1 would overflow a 32-bit INT
  // instead of failing the test.
  if (area.X < 0 || area.Y < 0 || area.Width <= 0 || area.Height <= 0 ||
      std::int64_t{area.X} + area.Width > whole.Width || std::int64_t{area.Y} + area.Height > whole.Height)
    return InvalidParameter;
  if (!object->png) return NotImplemented;  // a bitmap over borrowed pixels is not locked again

  const std::size_t stride = stride_of(static_cast<UINT>(area.Width), format);
  Lock lock;
  lock.size = stride * static_cast<std::size_t>(area.Height);
  lock.buffer = std::make_unique<unsigned char[]>(lock.size);  // zeroed: nothing is decoded
  *data = BitmapData{static_cast<UINT>(area.Width),
                     static_cast<UINT>(area.Height),
                     static_cast<INT>(stride),
                     format,
                     lock.buffer.get(),
                     0};
  // Recorded before the move below, which leaves the local lock without its buffer.
  state().locks[lock.buffer.get()] = {lock.size, object->png};
  object->lock = std::move(lock);
  return Ok;
}

GpStatus GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* data) {
  if (!started()) return GdiplusNotInitialized;
  std::lock_guard guard(state().mutex);
  ImageObject* object = live(bitmap);
  if (object == nullptr || data == nullptr) return InvalidParameter;
  if (!object->lock || object->lock->buffer.get() != data->Scan0) return WrongState;
  release_lock_locked(*object);
  return Ok;
}

GpStatus GdipSaveImageToStream(GpImage* image, IStream* stream, const CLSID* encoder,
                               const EncoderParameters* /*parameters*/) {
  if (!started()) return GdiplusNotInitialized;
  if (stream == nullptr || encoder == nullptr) return InvalidParameter;
  if (!(*encoder == kPng)) {
    for (const auto& known : kEncoders)
      if (*encoder == known.clsid) return NotImplemented;
    return FileNotFound;  // no encoder of that class
  }
  images::shared_png png;
  {
    std::lock_guard guard(state().mutex);
    const ImageObject* object = live(image);
    if (object == nullptr) return InvalidParameter;
    // Takes a share of the PNG under the mutex, so the write below can run without it and still
    // have its bytes if the image is disposed of meanwhile.
    png = png_to_save_locked(*object);
  }
  if (!png) return Win32Error;  // its pixels are gone: the lock they lived in was released
  ULONG written = 0;
  const HRESULT hr = stream->Write(png->bytes.data(), static_cast<ULONG>(png->bytes.size()), &written);
  return SUCCEEDED(hr) && written == png->bytes.size() ? Ok : Win32Error;
}

GpStatus GdipDisposeImage(GpImage* image) {
  if (!started()) return GdiplusNotInitialized;
  // Declared outside the block so that the object is destroyed after the mutex is released.
  std::unique_ptr<ImageObject> owned;
  {
    std::lock_guard guard(state().mutex);
    ImageObject* object = live(image);
    if (object == nullptr) return InvalidParameter;
    // Must come while the object exists: it drops the lock's record, whose key would otherwise
    // outlive the buffer.
    release_lock_locked(*object);
    state().images.erase(object);
    owned.reset(object);
  }
  return Ok;
}

}  // namespace win
