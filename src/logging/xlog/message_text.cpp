/*
 * Cuts log messages and function signatures into the pieces a log line needs. The results are
 * views into the caller's text, so that text must outlive them. output_to_file first takes off a
 * tag prefix, then shortens the function name and uses it to remove a repeated name from the
 * message.
 */
#include "logging/xlog/message_text.h"

namespace xlog {

std::optional<TagPrefix> find_tag_prefix(std::string_view text) {
  if (text.size() < 4 || text[0] != '-') return std::nullopt;
  std::size_t end = 1;
  while (end < text.size() && text[end] != ' ' && text[end] != '-') ++end;
  // The bounds test comes before text[end + 1] is read. For "-DB- open failed", `end` is 3, so the
  // tag is two characters from 1 and the rest starts at 5.
  if (end == 1 || end + 1 >= text.size() || text[end] != '-' || text[end + 1] != ' ') return std::nullopt;
  return TagPrefix{text.substr(1, end - 1), text.substr(end + 2)};
}

std::string_view short_function_name(std::string_view function) {
  std::string_view name = function;
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    std::size_t at = name.size();
    // Scans backwards, counting depth, so that parentheses inside the parameter list do not end
    // the search early. Without a match `at` wraps to npos and the name becomes empty.
    while (at-- > 0) {
      if (name[at] == ')') ++depth;
      if (name[at] == '(' && --depth == 0) break;
    }
    name = at == std::string_view::npos ? std::string_view{} : name.substr(0, at);
  }
  const std::size_t start = name.find_last_of(" *");
  if (start != std::string_view::npos) name.remove_prefix(start + 1);
  // Tested only now, because a return type would have stood in front of the namespace.
  constexpr std::string_view own_namespace = "xlog::";
  if (name.substr(0, own_namespace.size()) == own_namespace) name.remove_prefix(own_namespace.size());
  return name;
}

namespace {

void drop_leading(std::string_view& message, std::string_view word) {
  // The blank must follow, so "runner" keeps its "run", and a message that is just the word stays
  // whole.
  if (!word.empty() && message.size() > word.size() && message.substr(0, word.size()) == word &&
      message[word.size()] == ' ')
    message.remove_prefix(word.size() + 1);
}

}  // namespace

std::string_view strip_function_names(std::string_view message, std::string_view short_name) {
  const std::size_t separator = short_name.find("::");
  const std::string_view method =
      separator == std::string_view::npos ? short_name : short_name.substr(separator + 2);
  // The method goes first, so "run ns::run x" loses both names. For a name without "::" both calls
  // look for the same word, and "run run x" becomes "x".
  drop_leading(message, method);
  drop_leading(message, short_name);
  return message;
}

}  // namespace xlog
