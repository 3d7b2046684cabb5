/*
 * Converts bytes to hexadecimal digits and back, high half first. Decoding takes either letter
 * case and throws on an odd length or a non-digit, so no partial result is returned.
 */
#include "foundation/strings/hex.h"

#include <stdexcept>

namespace utils::string {
namespace {

unsigned nibble(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<unsigned>(digit - '0');
  if (digit >= 'a' && digit <= 'f') return static_cast<unsigned>(digit - 'a' + 10);
  if (digit >= 'A' && digit <= 'F') return static_cast<unsigned>(digit - 'A' + 10);
  throw std::runtime_error("Not a hexadecimal digit!");
}

}  // namespace

std::string HexToBytes(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("hex_string has an odd number of digits!");
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // The size is even here, so hex[i + 1] exists; "4f" gives (4 << 4) | 15, or 0x4F.
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<char>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
  return bytes;
}

std::string BytesToHex(const std::string& bytes, bool upper_case) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    // Without the cast, a negative char would give a negative index below.
    const auto value = static_cast<unsigned char>(byte);
    hex.push_back(digits[value >> 4]);
    hex.push_back(digits[value & 0x0F]);
  }
  return hex;
}

}  // namespace utils::string
