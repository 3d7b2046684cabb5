/*
 * Builds the addresses by text joining from the channel's host, two fixed paths and the caller's
 * names. The update, details and relative depot addresses share get_update_base_url, so a change
 * there moves all of them. join_url settles the slashes of that base, whereas the access addresses
 * are plain concatenation, which is why only the access path constant brings its own leading
 * slash.
 */
#include "transport/download/service_addresses.h"

#include "platform/system_info.h"

namespace norv::pipeline {

namespace {

constexpr const char* k_update_path = "pipeline/v2/update";
constexpr const char* k_access_path = "/pipeline/v2/access/";

bool ends_with_slash(const std::string& text) { return !text.empty() && text.back() == '/'; }

// Scheme and authority of the host: everything before the first "/" after "://" (or after the
// start, when the host has no scheme).
std::string host_root(const std::string& host) {
  const auto scheme_end = host.find("://");
  const auto search_from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const auto slash = host.find('/', search_from);
  return slash == std::string::npos ? host : host.substr(0, slash);
}

}  // namespace

std::string join_url(const std::vector<std::string>& parts) {
  std::string joined;
  bool first = true;
  for (const auto& part : parts) {
    // Skipped before the first-part test, so an empty host adds no leading slash and an empty
    // channel name no double one.
    if (part.empty()) continue;
    if (first) {
      joined = part;
      first = false;
      continue;
    }
    const bool part_slash = part.front() == '/';
    // Only one slash is dropped per joint: "a//" and "/b" become "a/" plus "/b", so "a//b".
    if (part_slash && ends_with_slash(joined)) {
      joined.pop_back();
    } else if (!part_slash && !ends_with_slash(joined)) {
      joined.push_back('/');
    }
    joined += part;
  }
  return joined;
}

std::string get_update_base_url(const norv::protocol::updates::Channel& channel,
                                const std::string& application_name) {
  return join_url({channel.pipeline_host(), k_update_path, application_name, norv::platform::SystemInfo::PlatformName(),
                   channel.name()});
}

std::string get_update_url(const norv::protocol::updates::Channel& channel, const std::string& application_name) {
  return get_update_base_url(channel, application_name) + "/update.json";
}

std::string get_details_url(const norv::protocol::updates::Channel& channel, const std::string& application_name) {
  return get_update_base_url(channel, application_name) + "/details.json";
}

std::string get_depot_url(const norv::protocol::updates::Channel& channel, const std::string& application_name,
                          const norv::protocol::updates::Depot& depot) {
  const std::string& url = depot.url();
  // The order of the tests matters: front() needs a non-empty url, and an absolute url, which does
  // not begin with a slash, would otherwise be joined to the base address.
  if (url.empty()) return {};
  if (url.find("://") != std::string::npos) return url;
  if (url.front() != '/') return join_url({get_update_base_url(channel, application_name), url});
  return join_url({host_root(channel.pipeline_host()), url});
}

std::string get_access_iat_url(const norv::protocol::updates::Channel& channel, const std::string& access_group) {
  return channel.pipeline_host() + k_access_path + access_group + "/iat.json";
}

std::string get_access_content_url(const norv::protocol::updates::Channel& channel,
                                   const std::string& access_group) {
  return channel.pipeline_host() + k_access_path + access_group + "/content.json";
}

}  // namespace norv::pipeline
