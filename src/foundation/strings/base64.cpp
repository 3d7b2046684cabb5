/*
 * Turns base64 text into bytes, four characters at a time, and stops at the first error. Decode
 * fills up the input with '=', maps each character through decode_char and joins the 6-bit values
 * into up to three bytes per group. Padding before the last group is only found at the end, by
 * comparing sizes.
 */
#include "foundation/strings/base64.h"

namespace utils::encoding::base64 {
namespace {

constexpr int kInvalid = -1;

// Values 62 and 63 come from tail[1] and tail[2]; with a shorter tail those two values have no
// character. tail[0] is not consulted.
int decode_char(char c, std::string_view tail) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (tail.size() > 1 && c == tail[1]) return 62;
  if (tail.size() > 2 && c == tail[2]) return 63;
  return kInvalid;
}

}  // namespace

DecodeResult Decode(std::string_view text, std::string_view alphabet_tail) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');

  std::string out;
  out.reserve(padded.size() / 4 * 3);
  // Padding of the latest group only; a full group sets it back to 0, which the final size check
  // depends on.
  std::size_t last_padding = 0;
  for (std::size_t i = 0; i < padded.size(); i += 4) {
    const char c0 = padded[i], c1 = padded[i + 1], c2 = padded[i + 2], c3 = padded[i + 3];
    if (c0 == '=' || c1 == '=') return DecodeError::PaddingInFirstTwo;
    const int d0 = decode_char(c0, alphabet_tail);
    const int d1 = decode_char(c1, alphabet_tail);
    if (d0 == kInvalid || d1 == kInvalid) return DecodeError::InvalidFirstTwo;
    // For "QQ" both values are 16, so (16 << 2) | (16 >> 4) gives 65, 'A'.
    out.push_back(static_cast<char>((d0 << 2) | (d1 >> 4)));
    if (c2 == '=') {
      last_padding = 2;
      continue;
    }
    const int d2 = decode_char(c2, alphabet_tail);
    if (d2 == kInvalid) return DecodeError::InvalidThird;
    out.push_back(static_cast<char>(((d1 & 15) << 4) | (d2 >> 2)));
    if (c3 == '=') {
      last_padding = 1;
      continue;
    }
    const int d3 = decode_char(c3, alphabet_tail);
    if (d3 == kInvalid) return DecodeError::InvalidFourth;
    out.push_back(static_cast<char>(((d2 & 3) << 6) | d3));
    last_padding = 0;
  }
  // "QQ==QUJD" yields 1 + 3 bytes with last_padding 0, so 4 against the expected 6 reveals the
  // inner padding.
  if (out.size() + last_padding != padded.size() / 4 * 3) return DecodeError::PaddingInMiddle;
  return out;
}

std::string ErrorMessage(DecodeError error) {
  switch (error) {
    case DecodeError::InvalidLength: return "Invalid base64 sequence: length is not a multiple of 4.";
    case DecodeError::PaddingInFirstTwo:
      return "Invalid padding: padding characters found in the first two positions.";
    case DecodeError::InvalidFirstTwo: return "Invalid characters in the first two positions.";
    case DecodeError::InvalidThird: return "Invalid character in the third position.";
    case DecodeError::InvalidFourth: return "Invalid character in the fourth position.";
    case DecodeError::PaddingInMiddle: return "Invalid padding: padding characters in the middle.";
  }
  // Reached only by a value outside the enumeration.
  return "Unknown error";
}

}  // namespace utils::encoding::base64
