/*
 * Serves the icon calls from PNG images: a program's icon is read from a side-car named after it
 * with ".icon.png" appended, and the stock icon from built-in bytes. Extraction checks the image's
 * header, then registers it under new handles. GetIconInfo makes two further bitmap handles from a
 * live icon; these outlive the icon, so a caller must delete them as well as destroy it.
 */
#include "win/icons.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "image_objects.h"
#include "standins/file_bytes.h"
#include "standins/utf.h"
#include "win/last_error.h"

namespace win {
namespace {

namespace images = standins::images;

BOOL invalid_handle() {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // namespace

HRESULT SHDefExtractIconW(LPCWSTR icon_file, int index, UINT /*flags*/, HICON* large, HICON* small,
                          UINT /*icon_size*/) {
  // The outputs are cleared before the first check, so a call that fails leaves null handles
  // rather than stale ones.
  if (large) *large = nullptr;
  if (small) *small = nullptr;
  if (icon_file == nullptr) return E_INVALIDARG;
  const auto path = standins::utf::to_utf8(icon_file);
  if (!path || path->empty()) return E_INVALIDARG;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (index != 0) return S_FALSE;

  std::string bytes;
  // A missing side-car means "no icon" (S_FALSE), other read failures E_FAIL. The test of errno
  // must directly follow the read, as a call in between could overwrite it.
  if (!standins::read_file_bytes(*path + ".icon.png", images::kMaxFileBytes, bytes))
    return errno == ENOENT ? S_FALSE : E_FAIL;
  auto image = images::read_png(std::move(bytes));
  if (!image) return E_FAIL;
  // Both handles share this one image, yet each must be destroyed separately.
  const auto shared = std::make_shared<const images::png_image>(std::move(*image));
  if (large) *large = images::new_icon(shared);
  if (small) *small = images::new_icon(shared);
  return S_OK;
}

HRESULT SHGetStockIconInfo(SHSTOCKICONID id, UINT flags, SHSTOCKICONINFO* info) {
  if (info == nullptr || info->cbSize != sizeof(SHSTOCKICONINFO) || id != SIID_APPLICATION)
    return E_INVALIDARG;
  info->hIcon = nullptr;
  info->iSysImageIndex = 0;
  info->iIcon = 0;
  info->szPath[0] = L'\0';
  if (flags & SHGSI_ICON) {
    auto image = images::read_png(images::stock_application_icon_png());
    if (!image) return E_FAIL;
    info->hIcon = images::new_icon(std::make_shared<const images::png_image>(std::move(*image)));
  }
  return S_OK;
}

BOOL GetIconInfo(HICON icon, ICONINFO* info) {
  images::shared_png image;
  if (!images::icon_image(icon, image)) return invalid_handle();
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->fIcon = TRUE;
  info->xHotspot = image->width / 2;
  info->yHotspot = image->height / 2;
  info->hbmColor = images::new_bitmap(image);
  info->hbmMask = images::new_bitmap(nullptr);
  return TRUE;
}

BOOL DestroyIcon(HICON icon) { return images::destroy_icon(icon) ? TRUE : invalid_handle(); }

BOOL DeleteObject(HBITMAP bitmap) { return images::delete_bitmap(bitmap) ? TRUE : invalid_handle(); }

}  // namespace win
