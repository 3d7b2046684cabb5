#include "platform/text_conversion.h"

#include <stdexcept>

#include "foundation/strings/code_converter.h"

namespace norv::util::platform {

std::wstring utf8_to_wide(const std::string& text) {
  // The converter reports invalid input as an empty result; a range_error from a stricter
  // converter means the same.
  try {
    return utils::string::CodeConverterUtf().FromBytes(text);
  } catch (const std::range_error&) {
    return {};
  }
}

std::string wide_to_utf8(const std::wstring& text) {
  try {
    return utils::string::CodeConverterUtf().ToBytes(text);
  } catch (const std::range_error&) {
    return {};
  }
}

std::string wide_to_utf8(const wchar_t* text) {
  if (text == nullptr) return {};
  return wide_to_utf8(std::wstring(text));
}

}  // namespace norv::util::platform
