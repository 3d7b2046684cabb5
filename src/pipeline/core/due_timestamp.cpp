/*
 * Parses the stored due time with std::from_chars after stepping over white space and a plus sign,
 * and turns each way of failing into its own error text.
 */
#include "pipeline/core/due_timestamp.h"

#include <charconv>
#include <system_error>

namespace norv::pipeline {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

due_timestamp_parse parse_due_timestamp(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) ++at;
  // from_chars takes a minus sign but not a plus sign.
  if (at < text.size() && text[at] == '+' && at + 1 < text.size() && text[at + 1] != '-') ++at;
  // For "+-3" the plus is still in place here, so from_chars finds no digits and the text is
  // refused.
  const char* begin = text.data() + at;
  const char* end = text.data() + text.size();
  due_timestamp_parse result;
  const auto [stop, error] = std::from_chars(begin, end, result.seconds, 10);
  if (error == std::errc::invalid_argument) {
    result.error = "no digits";
  } else if (error == std::errc::result_out_of_range) {
    result.error = "out of range";
  } else if (stop != end) {
    result.error = "characters after the number";
  } else {
    result.ok = true;
    return result;
  }
  // For "12x" from_chars has already stored 12; a failed parse must give 0.
  result.seconds = 0;
  return result;
}

}  // namespace norv::pipeline
