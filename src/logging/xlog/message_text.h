#pragma once
// Pieces of xlog message text: the tag prefix a message may carry ("-DB- rest"), the short
// name of a function from its qualified name or full signature, and the removal of a leading
// copy of that name from a message. Pure functions; any thread.

#include <optional>
#include <string_view>

namespace xlog {

struct TagPrefix {
  std::string_view tag;   // the text between the dashes
  std::string_view rest;  // the message after "-tag- "
};

// "-" followed by one or more characters that are neither blank nor "-", then "-" and a blank.
std::optional<TagPrefix> find_tag_prefix(std::string_view text);

// The function's name without its parameter list, return type or a leading "xlog::":
// "void ns::Cls::run(int) const" gives "ns::Cls::run".
std::string_view short_function_name(std::string_view function);

// `message` without a leading copy of the method name (the part after the first "::") and then
// of the short function name, each with one following blank.
std::string_view strip_function_names(std::string_view message, std::string_view short_name);

}  // namespace xlog
