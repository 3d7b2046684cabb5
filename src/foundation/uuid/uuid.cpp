/*
 * Creates 16-byte identifiers, either from the system's GUID generator or from text, and prints
 * them. Both constructors fill the bytes in the order in which they are printed, so parsing a
 * printed identifier gives back an equal one.
 */
#include "foundation/uuid/uuid.h"

#include <stdexcept>

#include "win/guid.h"

namespace utils::uuid {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills from the last byte backwards, so 0x00112233 over 4 bytes becomes 00 11 22 33 whatever the
// machine's byte order.
void PutBigEndian(std::uint8_t* out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

}  // namespace

std::string Uuid::ToString() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    text += kDigits[bytes_[i] >> 4];
    text += kDigits[bytes_[i] & 0x0F];
    if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
  }
  return text;
}

UuidV4::UuidV4() {
  win::GUID guid{};
  if (win::CoCreateGuid(&guid) != win::S_OK) throw std::runtime_error("Failed to generate UUID V4");
  // The GUID's integer fields are stored most significant byte first, as RFC 4122 orders them.
  PutBigEndian(&bytes_[0], guid.Data1, 4);
  PutBigEndian(&bytes_[4], guid.Data2, 2);
  PutBigEndian(&bytes_[6], guid.Data3, 2);
  // Data4 is already a sequence of bytes, so it is copied without reordering.
  for (int i = 0; i < 8; ++i) bytes_[8 + i] = guid.Data4[i];
}

UuidV4::UuidV4(const std::string& text) {
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == '-') continue;
    const int value = HexValue(c);
    // The byte index is digits / 2. At a 33rd digit it is 32 / 2 = 16, so this test must come
    // before the write.
    if (value < 0 || digits / 2 >= bytes_.size())
      throw std::runtime_error("Bad string input for UUID creation: Too long or invalid char");
    // The first digit of a pair sets the upper half and clears the lower: "ab" gives 0xa0, then
    // 0xab.
    if (digits % 2 == 0) {
      bytes_[digits / 2] = static_cast<std::uint8_t>(value << 4);
    } else {
      bytes_[digits / 2] = static_cast<std::uint8_t>(bytes_[digits / 2] | value);
    }
    ++digits;
  }
  if (digits < 2 * bytes_.size()) throw std::runtime_error("Bad string input for UUID creation: Too Short");
}

const std::regex& GuidPattern() {
  static const std::regex pattern("^[{]?[0-9a-fA-F]{8}-([0-9a-fA-F]{4}-){3}[0-9a-fA-F]{12}[}]?$",
                                  std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

}  // namespace utils::uuid
