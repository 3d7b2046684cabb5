#include "foundation/uri/uri.h"

#include <regex>

namespace norv::util {
namespace {

const std::regex& UriPattern() {
  static const std::regex pattern(R"(([a-zA-Z0-9_-]+):\/\/([a-zA-Z0-9_-]+)\/([a-zA-Z0-9_\/.-]*))",
                                  std::regex::ECMAScript);
  return pattern;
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
  std::smatch match;
  if (!std::regex_match(text, match, UriPattern())) return;
  scheme_ = match[1].str();
  host_ = match[2].str();
  path_ = match[3].str();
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
