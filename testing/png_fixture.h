#pragma once
// Small, valid PNG files for tests of the icon and image stand-ins: 8-bit RGB or RGBA, every
// pixel given by a function, compressed with zlib. Header-only; link ZLIB::ZLIB.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace testing_support {

// RGBA of one pixel; the alpha byte is dropped for an RGB image.
using pixel_colour = std::function<std::array<std::uint8_t, 4>(std::uint32_t x, std::uint32_t y)>;

inline std::string make_png(std::uint32_t width, std::uint32_t height, bool with_alpha,
                            const pixel_colour& colour) {
  const auto big_endian = [](std::uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                       static_cast<char>(value >> 8), static_cast<char>(value)};
  };
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return big_endian(static_cast<std::uint32_t>(data.size())) + body + big_endian(crc);
  };
  std::string rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows += '\0';  // filter: none
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto rgba = colour(x, y);
      rows.append(reinterpret_cast<const char*>(rgba.data()), with_alpha ? 4 : 3);
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
           static_cast<uLong>(rows.size()));
  packed.resize(packed_size);
  const std::string header =
      big_endian(width) + big_endian(height) + std::string{8, with_alpha ? '\6' : '\2', 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

}  // namespace testing_support
