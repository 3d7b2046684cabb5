#pragma once
// Hexadecimal text <-> bytes. Pure and thread-safe.

#include <string>

namespace utils::string {

// Two digits per byte, high nibble first; '0'-'9', 'a'-'f', 'A'-'F'. Throws std::runtime_error
// "hex_string has an odd number of digits!" or "Not a hexadecimal digit!".
std::string HexToBytes(const std::string& hex);
// Two zero-filled digits per byte, no separators; upper-case letters when `upper_case` is set.
std::string BytesToHex(const std::string& bytes, bool upper_case);

}  // namespace utils::string
