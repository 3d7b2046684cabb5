#pragma once
// What the icon and GDI+ stand-ins share: PNG images known by their header, and the registry of
// live icon and bitmap handles. Private to standins/win.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "win/gdiplus.h"
#include "win/icons.h"

namespace standins::images {

// A PNG file's bytes with the facts of its header chunk. Never decoded.
struct png_image {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  win::PixelFormat pixel_format = 0;  // the format a bitmap of this image has
};
using shared_png = std::shared_ptr<const png_image>;

// Images larger than this on either side are refused, so that a lock's buffer stays bounded.
inline constexpr std::uint32_t kMaxSide = 4096;
// Image files larger than this are refused.
inline constexpr std::size_t kMaxFileBytes = 16u << 20;

// The image, when `bytes` start with the PNG signature and a valid header chunk.
std::optional<png_image> read_png(std::string bytes);

// The built-in stock application icon (a 32 x 32 PNG with transparent corners).
const std::string& stock_application_icon_png();

// Handles. An icon always has an image; a bitmap's image is null for an icon's mask.
win::HICON new_icon(shared_png image);
bool icon_image(win::HICON icon, shared_png& image);  // false: not a live icon
bool destroy_icon(win::HICON icon);
win::HBITMAP new_bitmap(shared_png image);
bool bitmap_image(win::HBITMAP bitmap, shared_png& image);  // false: not a live bitmap
bool delete_bitmap(win::HBITMAP bitmap);

}  // namespace standins::images
