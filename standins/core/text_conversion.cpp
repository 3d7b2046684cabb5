/*
 * Converts text between UTF-8 and wide characters behind two Win32-style calls. Both pass their
 * own measuring and converting functions to one shared template, which checks the arguments,
 * measures the whole input and writes only when the result fits. Failures return 0 and leave the
 * reason in the last error.
 */
#include "win/text_conversion.h"

#include <cstring>
#include <cwchar>
#include <limits>
#include <string_view>

#include "standins/utf.h"
#include "win/last_error.h"

namespace win {
namespace {

// CP_ACP is accepted as another name for UTF-8: the code page is not looked at again after this
// check.
bool supported(UINT code_page) { return code_page == CP_UTF8 || code_page == CP_ACP; }

int fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Shared shape of both directions: validate, measure, then convert when there is room.
template <typename In, typename Out, typename Measure, typename Convert>
int convert(UINT code_page, const In* input, int input_length, Out* output, int output_size,
            Measure measure, Convert convert_into) {
  if (!supported(code_page) || input == nullptr || input_length == 0 || input_length < -1 ||
      output_size < 0 || (output_size > 0 && output == nullptr))
    return fail(ERROR_INVALID_PARAMETER);
  // With -1 the terminator is part of the text, so "ab" measures 3 and is written terminated; with
  // length 2 it measures 2 and no terminator is added.
  std::basic_string_view<In> text =
      input_length == -1 ? std::basic_string_view<In>(input, std::char_traits<In>::length(input) + 1)
                         : std::basic_string_view<In>(input, static_cast<std::size_t>(input_length));
  const auto needed = measure(text);
  if (!needed) return fail(ERROR_NO_UNICODE_TRANSLATION);
  if (*needed > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return fail(ERROR_INVALID_PARAMETER);
  // A size query: nothing is written, so output may be null here.
  if (output_size == 0) return static_cast<int>(*needed);
  if (*needed > static_cast<std::size_t>(output_size)) return fail(ERROR_INSUFFICIENT_BUFFER);
  convert_into(text, output);
  return static_cast<int>(*needed);
}

}  // namespace

int MultiByteToWideChar(UINT code_page, DWORD /*flags*/, const char* input, int input_length,
                        wchar_t* output, int output_size) {
  return convert(
      code_page, input, input_length, output, output_size,
      [](std::string_view text) { return standins::utf::wide_length(text); },
      [](std::string_view text, wchar_t* out) { standins::utf::decode_utf8(text, out); });
}

int WideCharToMultiByte(UINT code_page, DWORD /*flags*/, const wchar_t* input, int input_length,
                        char* output, int output_size, const char* /*default_char*/,
                        BOOL* used_default_char) {
  // Cleared before validation, so it is FALSE even when the call fails; unconvertible text is an
  // error, not replaced by a default character.
  if (used_default_char) *used_default_char = FALSE;
  return convert(
      code_page, input, input_length, output, output_size,
      [](std::wstring_view text) { return standins::utf::utf8_length(text); },
      [](std::wstring_view text, char* out) { standins::utf::encode_utf8(text, out); });
}

}  // namespace win
