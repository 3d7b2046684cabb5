/*
 * Gets the brand with one blocking GET and filters what comes back. The address from the settings
 * must pass https_url() before proxy discovery or the request starts; the first proxy found, if
 * any, carries the request. The body then counts only with status 200 and acceptable_brand()'s
 * consent, and every other returned response ends in default_brand.
 */
#include "config/application/brand.h"

#include <chrono>

#include "config/application/application_constants.h"
#include "config/application/service_settings.h"
#include "logging/log.h"
#include "platform/proxy/proxy_settings.h"
#include "standins/cprlite.h"

namespace norv::configuration::application {
namespace {

constexpr std::chrono::milliseconds kRequestTimeout{5000};
constexpr std::size_t kMaxBrandLength = 64;

// Explicit ranges keep the answer independent of the locale, and bytes above 127 fail them whether
// char is signed or not.
bool brand_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
         c == '-' || c == '_' || c == '+';
}

bool https_url(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme == "https://";
}

}  // namespace

bool acceptable_brand(const std::string& text) {
  if (text.empty() || text.size() > kMaxBrandLength || text == "." || text == "..") return false;
  for (const char c : text)
    if (!brand_character(c)) return false;
  return true;
}

std::string current_brand() {
  namespace proxy_settings = norv::util::proxy_settings;
  const std::string url = settings::brand_service_url();
  if (!https_url(url)) {
    NORV_LOG_WARN("The brand service address %s is not an https URL; the default brand is used.\n",
                  url.c_str());
    return default_brand;
  }

  const auto proxies = proxy_settings::get_system_proxy_for_query(url);
  // Stays empty when no proxy applies, and is passed to Get either way.
  cprlite::Proxies proxy_map;
  if (proxies.empty()) {
    NORV_LOG_INFO("No proxy settings for %s request.\n", url.c_str());
  } else {
    const std::string& address = proxies.front().address;
    NORV_LOG_INFO("Proxy settings was detected - %s (URL - %s)\n", address.c_str(), url.c_str());
    proxy_map = cprlite::Proxies{{proxy_settings::get_url_scheme(url), address}};
  }

  const auto response = cprlite::Get(cprlite::Url{url}, cprlite::Timeout{kRequestTimeout}, proxy_map);
  if (response.status_code == 200 && acceptable_brand(response.text)) return response.text;
  return default_brand;
}

}  // namespace norv::configuration::application
