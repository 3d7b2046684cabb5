/*
 * Reads a proxy decision out of a script's text without running it. evaluate_proxy_script finds
 * the function's name, requires a single return after it and cuts out the string literal, which
 * parse_answer then splits into entries. A script or entry that does not fit gives nullopt as a
 * whole, never a partial decision.
 */
#include "proxy_script.h"

#include <vector>

namespace win::winhttp {
namespace {

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Positions of `word` standing alone (not part of a longer identifier) from `from` on.
std::vector<std::size_t> word_positions(std::string_view text, std::string_view word, std::size_t from) {
  std::vector<std::size_t> found;
  for (std::size_t at = text.find(word, from); at != std::string_view::npos; at = text.find(word, at + 1)) {
    // Either end of the text counts as a boundary. "return" is thus found in "{return'" but not in
    // "returned" or "my_return".
    const bool starts = at == 0 || !identifier_char(text[at - 1]);
    const bool ends = at + word.size() == text.size() || !identifier_char(text[at + word.size()]);
    if (starts && ends) found.push_back(at);
  }
  return found;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// "host:port": a non-empty host without blanks and a decimal port of 1 to 65535.
bool host_and_port(std::string_view text) {
  // The last colon separates the port, so earlier colons would belong to the host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size() ||
      text.size() - colon - 1 > 5)
    return false;
  for (const char c : text.substr(0, colon))
    if (blank(c) || c == ';' || c == '"' || c == '\'') return false;
  unsigned port = 0;
  for (const char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    // At most five digits get this far, so the value is at most 99999 and cannot overflow before
    // the range check.
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port >= 1 && port <= 65535;
}

std::optional<ProxyDecision> parse_answer(std::string_view answer) {
  ProxyDecision decision;
  // Tells a list with no entries, such as "" or " ; ", from one that says only DIRECT. Both leave
  // the decision at its defaults, but the first is refused.
  bool any = false;
  while (!answer.empty()) {
    const std::size_t semicolon = answer.find(';');
    const std::string_view entry = trim(answer.substr(0, semicolon));
    answer = semicolon == std::string_view::npos ? std::string_view() : answer.substr(semicolon + 1);
    if (entry.empty()) continue;
    any = true;
    // Adds nothing to the decision: "PROXY a:1; DIRECT" gives direct = false and proxies "a:1",
    // just like "PROXY a:1" alone.
    if (equals_ignoring_case(entry, "DIRECT")) continue;
    // The length test comes first because entry[5] is read afterwards. That character must be
    // blank, so "PROXYa:1" is refused.
    if (entry.size() < 6 || !equals_ignoring_case(entry.substr(0, 5), "PROXY") || !blank(entry[5]))
      return std::nullopt;
    const std::string_view address = trim(entry.substr(6));
    if (!host_and_port(address)) return std::nullopt;
    if (!decision.proxies.empty()) decision.proxies += ';';
    decision.proxies += address;
    decision.direct = false;
  }
  if (!any) return std::nullopt;
  return decision;
}

}  // namespace

std::optional<ProxyDecision> evaluate_proxy_script(std::string_view script) {
  const auto function = word_positions(script, "FindProxyForURL", 0);
  if (function.empty()) return std::nullopt;
  // Counting starts at the function's name, so a return in a helper before it does not matter.
  // This is a plain text search to the end of the script: a return in a later function or in a
  // comment counts as well.
  const auto returns = word_positions(script, "return", function.front());
  if (returns.size() != 1) return std::nullopt;

  // 6 is the length of "return".
  std::size_t at = returns.front() + 6;
  while (at < script.size() && blank(script[at])) ++at;
  if (at >= script.size() || (script[at] != '"' && script[at] != '\'')) return std::nullopt;
  const char quote = script[at];
  const std::size_t close = script.find(quote, at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view literal = script.substr(at + 1, close - at - 1);
  // A backslash would start an escape, which is not decoded here, and a plain string literal
  // cannot span lines.
  if (literal.find('\\') != std::string_view::npos || literal.find('\n') != std::string_view::npos)
    return std::nullopt;
  at = close + 1;
  while (at < script.size() && blank(script[at])) ++at;
  // Anything else, such as the '+' in "PROXY " + h, means that the literal is only part of an
  // expression. The end of the text is accepted.
  if (at < script.size() && script[at] != ';' && script[at] != '}') return std::nullopt;
  return parse_answer(literal);
}

}  // namespace win::winhttp
