/*
 * Gives a curl handle its certificate checks and its trusted roots. apply_ca turns on peer and
 * host checks for server and proxy alike, points both at the system's certificate folder and adds
 * the PEM text that bundle_for joins from the root's own trust folder. That text is cached per
 * folder in a map shared under one mutex, and is rebuilt when the stamp of the folder differs.
 * ensure_curl_initialized has to run before a handle is created.
 */
#include "standins/net/ca.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "standins/system_root.h"

namespace standins::net {
namespace {

constexpr const char* kSystemCertificateFolder = "/etc/ssl/certs";

// What a trust folder held when its bundle was made: names, sizes and change times.
using FolderStamp = std::vector<std::pair<std::string, std::pair<long long, long long>>>;

struct Bundle {
  FolderStamp stamp;
  std::shared_ptr<const std::string> pem;
};

std::mutex g_bundles_mutex;
std::map<std::string, Bundle> g_bundles;  // by trust folder

// A missing or unreadable folder gives an empty stamp, not an error, and so later an empty bundle.
FolderStamp stamp_of(const std::filesystem::path& folder) {
  FolderStamp stamp;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() != ".pem") continue;
    struct stat status {};
    if (::stat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    const long long changed =
        static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
    stamp.push_back({it->path().filename().string(), {static_cast<long long>(status.st_size), changed}});
  }
  // Directory order is unspecified; without sorting, an unchanged folder could give a different
  // stamp and be read again.
  std::sort(stamp.begin(), stamp.end());
  return stamp;
}

std::shared_ptr<const std::string> bundle_for(const std::filesystem::path& folder) {
  // Taken before the files are read: a file that changes in between is cached under its older
  // stamp, so the next call sees a difference and rebuilds.
  const FolderStamp stamp = stamp_of(folder);
  std::lock_guard lock(g_bundles_mutex);
  auto& entry = g_bundles[folder.string()];
  // A new map entry and a folder without certificates both have an empty stamp; the null pointer
  // tells the new one apart.
  if (entry.pem && entry.stamp == stamp) return entry.pem;
  std::string pem;
  for (const auto& [name, facts] : stamp) {
    std::ifstream in(folder / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    pem += text.str();
    // Keeps the last line of one file from running into the first line of the next, which would
    // spoil both certificates.
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
  }
  entry = {stamp, std::make_shared<const std::string>(std::move(pem))};
  return entry.pem;
}

}  // namespace

void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode apply_ca(CURL* curl) {
  const auto pem = bundle_for(root::system_folder() / "trust" / "root");
  CURLcode code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_CAPATH, kSystemCertificateFolder);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, kSystemCertificateFolder);
  if (code != CURLE_OK || pem->empty()) return code;  // nothing of our own: the system's bundle
  // libcurl copies the blob, so the bundle may change later without harm.
  curl_blob blob{const_cast<char*>(pem->data()), pem->size(), CURL_BLOB_COPY};
  code = curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  return code;
}

}  // namespace standins::net
