#pragma once
// Random identifiers as 16 bytes in RFC 4122 byte order, with their 8-4-4-4-12 text form.
// Objects are values: one thread at a time per object; construction is thread-safe.

#include <array>
#include <cstdint>
#include <regex>
#include <string>

namespace utils::uuid {

class Uuid {
 public:
  virtual ~Uuid() = default;

  // Lower-case hexadecimal digits with '-' after the 4th, 6th, 8th and 10th byte.
  std::string ToString() const;
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }

  friend bool operator==(const Uuid& a, const Uuid& b) { return a.bytes_ == b.bytes_; }

 protected:
  Uuid() = default;
  std::array<std::uint8_t, 16> bytes_{};
};

class UuidV4 : public Uuid {
 public:
  // A new random identifier. Throws std::runtime_error "Failed to generate UUID V4" when the
  // random source fails.
  UuidV4();
  // Parses 32 hexadecimal digits (either case); '-' may stand anywhere and is skipped. Braces or
  // any other character, or a 17th byte, throw std::runtime_error "Bad string input for UUID
  // creation: Too long or invalid char"; fewer than 16 bytes throw "... Too Short".
  explicit UuidV4(const std::string& text);
};

// GUID text with optional braces: "^[{]?[0-9a-fA-F]{8}-([0-9a-fA-F]{4}-){3}[0-9a-fA-F]{12}[}]?$",
// case-insensitive. std::regex matching is const and may run on several threads at once.
const std::regex& GuidPattern();

}  // namespace utils::uuid
