/*
 * Extracts size and pixel format from a PNG's header and keeps the tables that map icon and bitmap
 * handles to shared images. One mutex guards both tables and the handle counter; the public handle
 * functions take it before they touch either. Removing a handle drops just its share of the image,
 * which lives on while another handle or a caller's pointer holds it.
 */
#include "image_objects.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace standins::images {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The caller must make sure that four bytes exist from `at` on. The casts to unsigned char prevent
// sign extension, which would turn 0x89 into 0xFFFFFF89. The bytes 00 00 01 00 give 256.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

// The format GDI+ gives a bitmap of this colour type and bit depth; 0 for an invalid pair.
win::PixelFormat format_of(unsigned color_type, unsigned bit_depth) {
  switch (color_type) {
    case 0:  // grey
    case 3:  // palette
      // Depths below 8 are widened, so a 1-bit palette image is reported as 8 bits per pixel.
      return bit_depth <= 8 ? win::PixelFormat8bppIndexed : win::PixelFormat48bppRGB;
    case 2:  // RGB
      return bit_depth == 8 ? win::PixelFormat24bppRGB : bit_depth == 16 ? win::PixelFormat48bppRGB : 0;
    case 4:  // grey and alpha
    case 6:  // RGBA
      return bit_depth == 8 ? win::PixelFormat32bppARGB : bit_depth == 16 ? win::PixelFormat64bppARGB : 0;
    default:
      return 0;
  }
}

// One registry for both handle kinds: the key is the handle's value.
struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, shared_png> icons;
  std::unordered_map<const void*, shared_png> bitmaps;
  std::uintptr_t next = 0x1000;
};
Registry& registry() {
  static Registry instance;
  return instance;
}

// Handle values are counters, never addresses: a released handle cannot alias a live object.
template <typename Handle>
Handle add(std::unordered_map<const void*, shared_png>& table, shared_png image) {
  // The caller must hold the mutex. The counter moves before use, so the first handle is 0x1010
  // and the next 0x1020. Both tables draw on it, so an icon and a bitmap don't share a value, and
  // passing one for the other simply finds nothing.
  auto& r = registry();
  r.next += 0x10;
  const auto handle = reinterpret_cast<Handle>(r.next);
  table.emplace(handle, std::move(image));
  return handle;
}

}  // namespace

std::optional<png_image> read_png(std::string bytes) {
  // signature, then the IHDR chunk: length 13, "IHDR", width, height, depth, colour type, ...
  if (bytes.size() < 8 + 8 + 13 || std::memcmp(bytes.data(), kSignature, 8) != 0) return std::nullopt;
  if (big_endian(bytes, 8) != 13 || bytes.compare(12, 4, "IHDR") != 0) return std::nullopt;
  png_image image;
  image.width = big_endian(bytes, 16);
  image.height = big_endian(bytes, 20);
  image.pixel_format =
      format_of(static_cast<unsigned char>(bytes[25]), static_cast<unsigned char>(bytes[24]));
  // A side of 4096 is still accepted, 4097 is not.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide ||
      image.pixel_format == 0)
    return std::nullopt;
  // Moved last, because the header fields above are read from `bytes`.
  image.bytes = std::move(bytes);
  return image;
}

win::HICON new_icon(shared_png image) {
  std::lock_guard lock(registry().mutex);
  return add<win::HICON>(registry().icons, std::move(image));
}

// Copies the shared pointer under the lock, so the caller's image survives a later destroy. On
// failure `image` is left as it was.
bool icon_image(win::HICON icon, shared_png& image) {
  std::lock_guard lock(registry().mutex);
  const auto found = registry().icons.find(icon);
  if (found == registry().icons.end()) return false;
  image = found->second;
  return true;
}

bool destroy_icon(win::HICON icon) {
  std::lock_guard lock(registry().mutex);
  // erase returns the number of entries removed, so destroying a handle twice gives false the
  // second time.
  return registry().icons.erase(icon) == 1;
}

win::HBITMAP new_bitmap(shared_png image) {
  std::lock_guard lock(registry().mutex);
  return add<win::HBITMAP>(registry().bitmaps, std::move(image));
}

bool bitmap_image(win::HBITMAP bitmap, shared_png& image) {
  std::lock_guard lock(registry().mutex);
  const auto found = registry().bitmaps.find(bitmap);
  if (found == registry().bitmaps.end()) return false;
  image = found->second;
  return true;
}

bool delete_bitmap(win::HBITMAP bitmap) {
  std::lock_guard lock(registry().mutex);
  return registry().bitmaps.erase(bitmap) == 1;
}

}  // namespace standins::images
