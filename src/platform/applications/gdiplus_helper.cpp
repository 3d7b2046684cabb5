#include "platform/applications/gdiplus_helper.h"

#include <cwchar>
#include <new>

#include "logging/log.h"
#include "platform/memory_stream.h"
#include "win/com.h"
#include "win/global_memory.h"

namespace norv::util::gdiplus_helper {
namespace {

// The failure texts of one kind of conversion.
struct conversion_messages {
  const char* stream_not_created;  // takes the HRESULT as a signed number
  const char* save_failed;
  const char* stream_not_read;
};

constexpr conversion_messages kIconMessages{
    "Cannot convert HICON to PNG as Stream cannot be created. Result: %d!\n",
    "Cannot convert HICON to PNG as Error occured during conversion.\n",
    "Cannot convert HICON to PNG as Error occured during reading bytes from Stream.\n"};
constexpr conversion_messages kFileMessages{
    "Cannot convert image file to PNG as Stream cannot be created. Result: %d!\n",
    "Cannot convert image file to PNG as Error occured during conversion.\n",
    "Cannot convert image file to PNG as Error occured during reading bytes from Stream.\n"};

// The class identifier of the encoder whose MIME type is "image/png".
bool find_png_encoder(win::CLSID& encoder) {
  win::UINT count = 0, size = 0;
  if (win::GdipGetImageEncodersSize(&count, &size) != win::Ok || size == 0) return false;
  const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
  if (!buffer) return false;
  auto* encoders = reinterpret_cast<win::ImageCodecInfo*>(buffer.get());
  if (win::GdipGetImageEncoders(count, size, encoders) != win::Ok) return false;
  for (win::UINT i = 0; i < count; ++i) {
    if (encoders[i].MimeType != nullptr && std::wcscmp(encoders[i].MimeType, L"image/png") == 0) {
      encoder = encoders[i].Clsid;
      return true;
    }
  }
  return false;
}

// Runs `convert` (given the PNG encoder) between COM and GDI+ set-up and tear-down.
template <typename Convert>
bool with_png_encoder(Convert&& convert) {
  const win::HRESULT com = win::CoInitialize(nullptr);
  if (win::FAILED(com) && com != win::RPC_E_CHANGED_MODE) {
    NORV_LOG_ERROR("CoInitialize is failed for get_png_from_hicon!\n");
    return false;
  }
  // A thread already in another apartment keeps it: nothing of ours is there to undo.
  const bool uninitialize_com = com != win::RPC_E_CHANGED_MODE;

  bool converted = false;
  win::ULONG_PTR token = 0;
  const win::GdiplusStartupInput input;
  if (win::GdiplusStartup(&token, &input, nullptr) != win::Ok) {
    NORV_LOG_ERROR("Cannot start GdiPlus!\n");
  } else {
    win::CLSID png{};
    if (find_png_encoder(png))
      converted = convert(png);
    else
      NORV_LOG_ERROR("Something went wrong while getting image/png clsid!\n");
    win::GdiplusShutdown(token);
  }
  if (uninitialize_com) win::CoUninitialize();
  return converted;
}

// Saves `image` (which may be null: then the save fails) as PNG into a new memory stream and
// copies the stream's bytes.
bool save_as_png(win::GpImage* image, const win::CLSID& png, std::string& bytes,
                 const conversion_messages& messages) {
  win::IStream* stream = nullptr;
  const win::HRESULT hr = win::CreateStreamOnHGlobal(nullptr, win::TRUE, &stream);
  if (win::FAILED(hr) || stream == nullptr) {
    NORV_LOG_ERROR(messages.stream_not_created, hr);
    return false;
  }
  bool saved = false;
  if (image == nullptr || win::GdipSaveImageToStream(image, stream, &png, nullptr) != win::Ok)
    NORV_LOG_ERROR("%s", messages.save_failed);
  else if (!norv::util::platform::istream_to_bytes(stream, bytes))
    NORV_LOG_ERROR("%s", messages.stream_not_read);
  else
    saved = true;
  stream->Release();
  return saved;
}

}  // namespace

image::image(const std::wstring& path) { status_ = win::GdipLoadImageFromFile(path.c_str(), &native_); }

image::~image() {
  if (native_) win::GdipDisposeImage(native_);
}

std::unique_ptr<image> load_image(const std::wstring& path) {
  std::unique_ptr<image> loaded;
  try {
    loaded = std::make_unique<image>(path);
  } catch (...) {
  }
  if (!loaded) NORV_LOG_ERROR("Cannot load image file as Error occurred during loading!\n");
  return loaded;
}

bool get_png_from_hicon(win::HICON icon, std::string& bytes) {
  return with_png_encoder([&](const win::CLSID& png) {
    win::ICONINFO info{};
    win::GetIconInfo(icon, &info);  // a failure leaves no bitmap, and the save below fails

    win::GpBitmap* source = nullptr;
    win::UINT width = 0, height = 0;
    if (info.hbmColor && win::GdipCreateBitmapFromHBITMAP(info.hbmColor, nullptr, &source) == win::Ok) {
      win::GdipGetImageWidth(source, &width);
      win::GdipGetImageHeight(source, &height);
    }
    // Lock as 32-bit ARGB whatever the icon's own format, so each locked row really holds the
    // 4 bytes per pixel that the ARGB bitmap below reads, and keep the lock until the PNG is
    // written: the ARGB bitmap only borrows the locked pixels.
    win::BitmapData locked{};
    const win::GpRect whole{0, 0, static_cast<win::INT>(width), static_cast<win::INT>(height)};
    const bool is_locked = source && win::GdipBitmapLockBits(source, &whole, win::ImageLockModeRead,
                                                             win::PixelFormat32bppARGB, &locked) == win::Ok;
    win::GpBitmap* argb = nullptr;
    if (is_locked)
      win::GdipCreateBitmapFromScan0(static_cast<win::INT>(locked.Width),
                                     static_cast<win::INT>(locked.Height), locked.Stride,
                                     win::PixelFormat32bppARGB, static_cast<win::BYTE*>(locked.Scan0), &argb);

    const bool converted = save_as_png(argb, png, bytes, kIconMessages);

    if (argb) win::GdipDisposeImage(argb);
    if (is_locked) win::GdipBitmapUnlockBits(source, &locked);
    if (source) win::GdipDisposeImage(source);
    if (info.hbmColor) win::DeleteObject(info.hbmColor);
    if (info.hbmMask) win::DeleteObject(info.hbmMask);
    return converted;
  });
}

bool get_png_from_file_path(const std::wstring& path, std::string& bytes) {
  return with_png_encoder([&](const win::CLSID& png) {
    const std::unique_ptr<image> loaded = load_image(path);
    if (!loaded) return false;  // nothing to save; load_image said why
    return save_as_png(loaded->native(), png, bytes, kFileMessages);
  });
}

}  // namespace norv::util::gdiplus_helper
