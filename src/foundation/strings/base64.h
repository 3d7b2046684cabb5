#pragma once
// The base64 decoder (RFC 4648). Pure and thread-safe.

#include <string>
#include <string_view>
#include <variant>

namespace utils::encoding::base64 {

enum class DecodeError {
  InvalidLength = 0,        // never produced: the input is padded first
  PaddingInFirstTwo = 1,
  InvalidFirstTwo = 2,
  InvalidThird = 3,
  InvalidFourth = 4,
  PaddingInMiddle = 5,
};

using DecodeResult = std::variant<std::string, DecodeError>;

// `alphabet_tail` names the padding character, then the characters of values 62 and 63; the
// system always passes "=+/". Padding is recognised as '='. The input is padded with '=' to a
// multiple of four characters before it is decoded.
DecodeResult Decode(std::string_view text, std::string_view alphabet_tail = "=+/");

std::string ErrorMessage(DecodeError error);

}  // namespace utils::encoding::base64
