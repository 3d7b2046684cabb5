/*
 * Tests the icon calls and the GDI+ calls together, following an image from a side-car file
 * through an icon, its colour bitmap and a GDI+ bitmap into a memory stream. The fixture starts
 * GDI+ and creates the stream before a test and releases them afterwards, while the files live
 * under a temporary system root. Small generated PNGs serve as images, so that saved bytes can be
 * compared with the source. The last test works without the fixture, because it checks the calls
 * before startup and after shutdown.
 */
#include <string>

#include <gtest/gtest.h>

#include "standins/utf.h"
#include "testing/png_fixture.h"
#include "testing/temp_system_root.h"
#include "win/gdiplus.h"
#include "win/global_memory.h"
#include "win/icons.h"

namespace {

constexpr win::CLSID kPngEncoder = {
    0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr win::CLSID kJpegEncoder = {
    0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

std::wstring wide(const std::filesystem::path& p) { return *standins::utf::to_wide(p.string()); }

// An opaque image of 5 x 3 pixels. The odd width matters: a 24-bit row takes 15 bytes and needs
// padding, which the stride checks rely on.
std::string rgb_png() {
  return testing_support::make_png(5, 3, false, [](auto x, auto y) {
    return std::array<std::uint8_t, 4>{std::uint8_t(x * 40), std::uint8_t(y * 60), 9, 255};
  });
}
// A 4 x 4 image with an alpha channel, in which the column x = 0 is fully transparent and the rest
// opaque.
std::string rgba_png() {
  return testing_support::make_png(4, 4, true, [](auto x, auto) {
    return std::array<std::uint8_t, 4>{200, 10, 10, std::uint8_t(x == 0 ? 0 : 255)};
  });
}

// GDI+ running for one test, and a memory stream to save into.
class Gdiplus : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    const win::GdiplusStartupInput input;
    ASSERT_EQ(win::GdiplusStartup(&token_, &input, nullptr), win::Ok);
    // TRUE lets the stream free its memory block on its last release, so the tests never free the
    // block themselves.
    ASSERT_EQ(win::CreateStreamOnHGlobal(nullptr, win::TRUE, &stream_), win::S_OK);
  }
  void TearDown() override {
    stream_->Release();
    win::GdiplusShutdown(token_);
  }
  // What was saved into the stream so far.
  std::string saved() {
    // The block still belongs to the stream, so its bytes are copied out while it is locked. The
    // copy spans the whole block, so comparing it with a PNG also checks that the block is no
    // longer than what was written.
    win::HGLOBAL memory = nullptr;
    EXPECT_EQ(win::GetHGlobalFromStream(stream_, &memory), win::S_OK);
    const auto* data = static_cast<const char*>(win::GlobalLock(memory));
    std::string bytes = data ? std::string(data, win::GlobalSize(memory)) : std::string();
    win::GlobalUnlock(memory);
    return bytes;
  }
  // A GDI+ bitmap of an icon whose image is `png`, made as the icon conversion does.
  win::GpBitmap* bitmap_of_icon(const std::string& png, win::HBITMAP& colour, win::HBITMAP& mask) {
    // The program file can be empty because extraction only checks that it exists; the image comes
    // from the side-car.
    const auto exe = root_.write_file("App.exe", "");
    root_.write_file("App.exe.icon.png", png);
    win::HICON icon = nullptr;
    EXPECT_EQ(win::SHDefExtractIconW(wide(exe).c_str(), 0, 0, &icon, nullptr, 256), win::S_OK);
    win::ICONINFO info{};
    EXPECT_TRUE(win::GetIconInfo(icon, &info));
    // The icon goes before its bitmaps are used, which shows that they hold their own share of the
    // image. The caller must later dispose of the returned bitmap and delete both handles.
    EXPECT_TRUE(win::DestroyIcon(icon));
    colour = info.hbmColor;
    mask = info.hbmMask;
    win::GpBitmap* bitmap = nullptr;
    EXPECT_EQ(win::GdipCreateBitmapFromHBITMAP(colour, nullptr, &bitmap), win::Ok);
    return bitmap;
  }

  win::ULONG_PTR token_ = 0;
  win::IStream* stream_ = nullptr;
};

TEST_F(Gdiplus, IconsComeFromSideCarsAndTheBuiltInStockIcon) {
  const auto exe = root_.write_file("Program Files/App/App.exe", "");
  const auto plain = root_.write_file("Program Files/App/Plain.exe", "");
  const auto broken = root_.write_file("Program Files/App/Broken.exe", "");
  root_.write_file("Program Files/App/App.exe.icon.png", rgba_png());
  // The side-car exists but lacks the PNG signature, so extraction has to answer E_FAIL rather
  // than the S_FALSE of a program without a side-car.
  root_.write_file("Program Files/App/Broken.exe.icon.png", "GIF89a");
  win::HICON large = nullptr, small = nullptr;
  EXPECT_EQ(win::SHDefExtractIconW(wide(exe).c_str(), 0, 0, &large, &small, 256), win::S_OK);
  EXPECT_NE(large, nullptr);
  EXPECT_NE(small, nullptr);
  // Index 1 is refused even though App.exe has a side-car, since a program has just the one icon
  // at index 0.
  EXPECT_EQ(win::SHDefExtractIconW(wide(exe).c_str(), 1, 0, &large, nullptr, 256), win::S_FALSE);
  EXPECT_EQ(win::SHDefExtractIconW(wide(plain).c_str(), 0, 0, &large, nullptr, 256), win::S_FALSE);
  EXPECT_EQ(win::SHDefExtractIconW(wide(broken).c_str(), 0, 0, &large, nullptr, 256), win::E_FAIL);
  EXPECT_EQ(win::SHDefExtractIconW(wide(root_ / "none.exe").c_str(), 0, 0, &large, nullptr, 256),
            win::HRESULT_FROM_WIN32(2));
  // The refused calls clear the output first, so the handle from the first extraction is gone from
  // this variable.
  EXPECT_EQ(large, nullptr);
  EXPECT_TRUE(win::DestroyIcon(small));
  // The first call removed the handle from the registry, so a second one finds nothing and sets
  // the last error.
  EXPECT_FALSE(win::DestroyIcon(small));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);

  win::SHSTOCKICONINFO info{};
  // The value-initialized structure has a cbSize of 0, which is refused until the caller fills in
  // the real size.
  EXPECT_EQ(win::SHGetStockIconInfo(win::SIID_APPLICATION, win::SHGSI_ICON, &info), win::E_INVALIDARG)
      << "cbSize";
  info.cbSize = sizeof info;
  ASSERT_EQ(win::SHGetStockIconInfo(win::SIID_APPLICATION, win::SHGSI_ICON, &info), win::S_OK);
  win::ICONINFO parts{};
  ASSERT_TRUE(win::GetIconInfo(info.hIcon, &parts));
  win::GpBitmap* stock = nullptr;
  ASSERT_EQ(win::GdipCreateBitmapFromHBITMAP(parts.hbmColor, nullptr, &stock), win::Ok);
  win::GpBitmap* of_mask = nullptr;
  // The mask is a live handle without an image, so GDI+ has nothing to build a bitmap from.
  EXPECT_EQ(win::GdipCreateBitmapFromHBITMAP(parts.hbmMask, nullptr, &of_mask), win::InvalidParameter);
  win::UINT width = 0;
  win::PixelFormat format = 0;
  EXPECT_EQ(win::GdipGetImageWidth(stock, &width), win::Ok);
  EXPECT_EQ(win::GdipGetImagePixelFormat(stock, &format), win::Ok);
  EXPECT_EQ(width, 32u);
  EXPECT_EQ(format, win::PixelFormat32bppARGB);
  EXPECT_EQ(win::GdipDisposeImage(stock), win::Ok);
  EXPECT_TRUE(win::DeleteObject(parts.hbmColor));
  EXPECT_TRUE(win::DeleteObject(parts.hbmMask));
  // Deleting the mask twice must fail the second time, even though the handle never had an image.
  EXPECT_FALSE(win::DeleteObject(parts.hbmMask));
  EXPECT_TRUE(win::DestroyIcon(info.hIcon));
}

TEST_F(Gdiplus, FilesPassThroughAsPngAndOtherFormatsAreRefused) {
  const std::string png = rgb_png();
  const auto file = root_.write_file("image.png", png);
  const auto gif = root_.write_file("image.gif", "GIF89a....");
  win::GpImage* image = nullptr;
  EXPECT_EQ(win::GdipLoadImageFromFile(wide(gif).c_str(), &image), win::UnknownImageFormat);
  EXPECT_EQ(win::GdipLoadImageFromFile(wide(root_ / "none.png").c_str(), &image), win::FileNotFound);
  EXPECT_EQ(win::GdipLoadImageFromFile(L"", &image), win::InvalidParameter);
  // None of the three refused loads may have written to the output.
  EXPECT_EQ(image, nullptr);

  ASSERT_EQ(win::GdipLoadImageFromFile(wide(file).c_str(), &image), win::Ok);
  win::UINT height = 0;
  win::PixelFormat format = 0;
  EXPECT_EQ(win::GdipGetImageHeight(image, &height), win::Ok);
  EXPECT_EQ(win::GdipGetImagePixelFormat(image, &format), win::Ok);
  EXPECT_EQ(height, 3u);
  EXPECT_EQ(format, win::PixelFormat24bppRGB);
  // The refused encoder must leave the stream untouched: the comparison with saved() below would
  // fail if it had written bytes ahead of the PNG.
  EXPECT_EQ(win::GdipSaveImageToStream(image, stream_, &kJpegEncoder, nullptr), win::NotImplemented);
  ASSERT_EQ(win::GdipSaveImageToStream(image, stream_, &kPngEncoder, nullptr), win::Ok);
  // Equality of the bytes, not just of the pixels, shows that the file is passed through without
  // being encoded again.
  EXPECT_EQ(saved(), png);
  EXPECT_EQ(win::GdipDisposeImage(image), win::Ok);
  // Disposing of an image twice is reported as a bad parameter, so the stale pointer must be
  // recognized without relying on the object behind it.
  EXPECT_EQ(win::GdipDisposeImage(image), win::InvalidParameter);

  win::UINT count = 0, size = 0;
  // The size query has to come first: its count sizes the vector, and both numbers are handed back
  // to the second call.
  ASSERT_EQ(win::GdipGetImageEncodersSize(&count, &size), win::Ok);
  std::vector<win::ImageCodecInfo> encoders(count);
  ASSERT_EQ(win::GdipGetImageEncoders(count, size, encoders.data()), win::Ok);
  EXPECT_EQ(std::wstring(encoders.back().MimeType), L"image/png");
  EXPECT_TRUE(encoders.back().Clsid == kPngEncoder);
}

TEST_F(Gdiplus, ABitmapOverLockedPixelsSavesOnlyWhileTheLockIsHeld) {
  win::HBITMAP colour = nullptr, mask = nullptr;
  const std::string png = rgb_png();
  win::GpBitmap* source = bitmap_of_icon(png, colour, mask);
  ASSERT_NE(source, nullptr);
  const win::GpRect whole{0, 0, 5, 3};

  // Locked in the bitmap's own 24-bit format, the rows are too short for 32-bit pixels.
  win::BitmapData own{};
  ASSERT_EQ(win::GdipBitmapLockBits(source, &whole, win::ImageLockModeRead, win::PixelFormat24bppRGB, &own),
            win::Ok);
  EXPECT_EQ(own.Stride, 16);  // 15 bytes rounded up to 4
  win::BitmapData again{};
  // A bitmap takes one lock at a time, so a second request fails while the first is held, even for
  // the same area and format.
  EXPECT_EQ(win::GdipBitmapLockBits(source, &whole, win::ImageLockModeRead, win::PixelFormat24bppRGB, &again),
            win::WrongState);
  win::GpBitmap* argb = nullptr;
  // A row of 5 pixels needs 5 * 4 = 20 bytes in 32-bit ARGB, more than the stride of 16.
  EXPECT_EQ(win::GdipCreateBitmapFromScan0(5, 3, own.Stride, win::PixelFormat32bppARGB,
                                           static_cast<win::BYTE*>(own.Scan0), &argb),
            win::InvalidParameter);
  ASSERT_EQ(win::GdipBitmapUnlockBits(source, &own), win::Ok);

  // Locked as 32-bit ARGB, the pixels are there as long as the lock is held.
  win::BitmapData locked{};
  // A null rectangle locks the whole bitmap. This works only because the earlier lock was
  // released.
  ASSERT_EQ(
      win::GdipBitmapLockBits(source, nullptr, win::ImageLockModeRead, win::PixelFormat32bppARGB, &locked),
      win::Ok);
  // 5 pixels of 4 bytes make 20, already a multiple of 4, so no padding is added.
  EXPECT_EQ(locked.Stride, 20);
  ASSERT_EQ(win::GdipCreateBitmapFromScan0(5, 3, locked.Stride, win::PixelFormat32bppARGB,
                                           static_cast<win::BYTE*>(locked.Scan0), &argb),
            win::Ok);
  ASSERT_EQ(win::GdipSaveImageToStream(argb, stream_, &kPngEncoder, nullptr), win::Ok);
  // Even by way of 32-bit pixels, the save yields the bytes of the original 24-bit PNG.
  EXPECT_EQ(saved(), png);
  ASSERT_EQ(win::GdipBitmapUnlockBits(source, &locked), win::Ok);
  EXPECT_EQ(win::GdipSaveImageToStream(argb, stream_, &kPngEncoder, nullptr), win::Win32Error)
      << "the borrowed pixels went with the lock";

  // The borrowing bitmap must still be disposed of after its pixels are gone, and that must
  // succeed.
  EXPECT_EQ(win::GdipDisposeImage(argb), win::Ok);
  EXPECT_EQ(win::GdipDisposeImage(source), win::Ok);
  EXPECT_TRUE(win::DeleteObject(colour));
  EXPECT_TRUE(win::DeleteObject(mask));
}

// A plain TEST, because the fixture would already have started GDI+ and the first check needs it
// stopped.
TEST(GdiplusStartup, EveryCallNeedsARunningGdiplus) {
  win::GpImage* image = nullptr;
  EXPECT_EQ(win::GdipLoadImageFromFile(L"/x.png", &image), win::GdiplusNotInitialized);
  win::ULONG_PTR token = 0;
  win::GdiplusStartupInput input;
  input.GdiplusVersion = 2;
  // A refused version must not start GDI+; the same structure is accepted once the version is 1.
  EXPECT_EQ(win::GdiplusStartup(&token, &input, nullptr), win::UnsupportedGdiplusVersion);
  input.GdiplusVersion = 1;
  ASSERT_EQ(win::GdiplusStartup(&token, &input, nullptr), win::Ok);
  win::UINT count = 0, size = 0;
  EXPECT_EQ(win::GdipGetImageEncodersSize(&count, &size), win::Ok);
  win::GdiplusShutdown(token);
  // The same query succeeded just before the shutdown, so the error can come only from the ended
  // session.
  EXPECT_EQ(win::GdipGetImageEncodersSize(&count, &size), win::GdiplusNotInitialized);
}

}  // namespace
