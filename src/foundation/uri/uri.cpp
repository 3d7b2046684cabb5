#include "foundation/uri/uri.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace norv::util {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool IsPathChar(char c) { return IsNameChar(c) || c == '/' || c == '.'; }

struct UriParts {
  std::string_view scheme, host, path;
};

// The whole text against ([a-zA-Z0-9_-]+):\/\/([a-zA-Z0-9_-]+)\/([a-zA-Z0-9_\/.-]*) in one pass,
// without backtracking (addresses come from request text of any length). Neither the scheme nor
// the host can hold ":" or "/", so the scheme ends at the first ":" and the host at the first "/"
// after "://"; the rest is the path.
std::optional<UriParts> MatchUri(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), IsNameChar)) return std::nullopt;
  if (text.substr(colon, 3) != "://") return std::nullopt;
  const std::size_t host_start = colon + 3;
  const std::size_t slash = text.find('/', host_start);
  if (slash == std::string_view::npos || slash == host_start) return std::nullopt;
  const std::string_view host = text.substr(host_start, slash - host_start);
  if (!std::all_of(host.begin(), host.end(), IsNameChar)) return std::nullopt;
  const std::string_view path = text.substr(slash + 1);
  if (!std::all_of(path.begin(), path.end(), IsPathChar)) return std::nullopt;
  return UriParts{scheme, host, path};
}

// A path that, joined to a folder, stays inside it: not absolute, no empty element, no "..".
bool IsContainedPath(const std::string& path) {
  if (path.empty()) return true;
  if (path.front() == '/') return false;
  if (path.find("//") != std::string::npos) return false;
  return path.find("..") == std::string::npos;
}

}  // namespace

uri::uri(const std::string& text) {
  const auto parts = MatchUri(text);
  if (!parts) return;
  scheme_ = parts->scheme;
  host_ = parts->host;
  path_ = parts->path;
  valid_ = !scheme_.empty() && IsContainedPath(path_);
}

std::string uri::to_string() const {
  std::string text = scheme_ + "://";
  if (!host_.empty()) text += host_ + "/";
  return text + path_;
}

pipeline_uri::pipeline_uri(const std::string& text) : uri(text) {
  if (scheme() != "pipeline") valid_ = false;
}

}  // namespace norv::util
