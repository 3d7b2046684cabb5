/*
 * Decides whether a host is reached directly by testing it against each entry of a bypass list.
 * bypasses_proxy converts the list to UTF-8, cuts it at separators and stops at the first entry
 * that entry_matches accepts.
 */
#include "proxy_bypass.h"

#include <cctype>
#include <string>
#include <utility>

#include "standins/glob_match.h"
#include "standins/utf.h"

namespace win::winhttp {
namespace {

// The prefix must be given in lower case, since only the text is folded.
bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

bool entry_matches(std::string_view entry, std::string_view host, unsigned port, bool secure) {
  if (entry == "<local>") return host.find('.') == std::string_view::npos;
  for (const auto& [scheme, is_secure] : {std::pair{std::string_view("https://"), true},
                                          std::pair{std::string_view("http://"), false}}) {
    if (!starts_with_no_case(entry, scheme)) continue;
    if (is_secure != secure) return false;
    entry.remove_prefix(scheme.size());
    break;
  }
  // One colon names a port; an IPv6 address has several and names none.
  const auto colon = entry.find(':');
  const bool names_port = colon != std::string_view::npos && entry.rfind(':') == colon;
  if (!names_port) return standins::glob_match(entry, host, /*fold_case=*/true);
  // With port 443, "cdn.example:8443" is compared with "cdn.example:443" and fails.
  const std::string host_and_port = std::string(host) + ":" + std::to_string(port);
  return standins::glob_match(entry, host_and_port, /*fold_case=*/true);
}

}  // namespace

bool bypasses_proxy(std::wstring_view bypass_list, std::string_view host, unsigned port, bool secure) {
  const auto list = standins::utf::to_utf8(bypass_list);
  // A list that cannot be converted bypasses nothing, so the proxy stays in use.
  if (!list) return false;
  std::string_view rest(*list);
  while (!rest.empty()) {
    const auto end = rest.find_first_of("; \t\r\n");
    const std::string_view entry = rest.substr(0, end);
    // Neighbouring separators, as in "; ", leave empty entries, which are skipped.
    if (!entry.empty() && entry_matches(entry, host, port, secure)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace win::winhttp
