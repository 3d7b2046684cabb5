// What a package's manifest says about its applications, and where their logos are.

#include <cerrno>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "foundation/filesystem/directory_iterator.h"
#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "platform/applications/identifiers.h"
#include "platform/applications/uwp_application_path.h"
#include "platform/text_conversion.h"
#include "standins/file_bytes.h"
#include "standins/path_text.h"
#include "win/last_error.h"
#include "win/packages.h"

namespace norv::util::application::uwp {
namespace {

namespace fs = norv::filesystem;
using norv::util::platform::utf8_to_wide;
using norv::util::platform::wide_to_utf8;

constexpr std::size_t kMaxManifestBytes = 8u << 20;
constexpr win::UINT kIndirectStringCharacters = 1024;

// Loads the manifest as pugixml's load_file would (default options, encoding detected), reading
// the file with a close-on-exec descriptor.
pugi::xml_parse_status load_manifest(const std::string& file, pugi::xml_document& document) {
  std::string bytes;
  if (!standins::read_file_bytes(file, kMaxManifestBytes, bytes))
    return errno == ENOENT || errno == ENOTDIR ? pugi::status_file_not_found : pugi::status_io_error;
  return document.load_buffer(bytes.data(), bytes.size()).status;
}

// A manifest's Windows text (relative to the package folder) as native text.
std::string native_text(const std::string& manifest_text) {
  return standins::path::from_windows(manifest_text).string();
}

// The number of a ".scale-<n>" suffix as digits without leading zeros ("0" when there are none);
// compared as numbers of any length, so no file name can overflow it.
std::string scale_number(const std::string& after_marker) {
  std::size_t digits = 0;
  while (digits < after_marker.size() && after_marker[digits] >= '0' && after_marker[digits] <= '9') ++digits;
  std::size_t first = 0;
  while (first < digits && after_marker[first] == '0') ++first;
  return first == digits ? "0" : after_marker.substr(first, digits - first);
}

bool greater_number(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

}  // namespace

std::vector<uwp_app_info> application_path::get_executables_info_from_uwp_manifest(
    const std::wstring& folder, const win::winrt::Package& package) {
  const std::string folder_text = wide_to_utf8(folder);
  pugi::xml_document document;
  const pugi::xml_parse_status status = load_manifest(folder_text + "appxmanifest.xml", document);
  if (status != pugi::status_ok) {
    NORV_LOG_DEBUG("Could not load xml package manifest: %s with error: %d\n", folder_text.c_str(),
                   static_cast<int>(status));
    return {};
  }

  std::vector<uwp_app_info> infos;
  const pugi::xml_node applications = document.child("Package").child("Applications");
  for (pugi::xml_node application = applications.first_child(); application;
       application = application.next_sibling()) {
    if (application.type() != pugi::node_element) continue;
    const std::string executable = application.attribute("Executable").value();
    if (executable.empty()) {
      NORV_LOG_DEBUG("Could not get app's .exe in xml package manifest: %s\n", folder_text.c_str());
      continue;
    }
    uwp_app_info info;
    const pugi::xml_node visual = application.child("uap:VisualElements");
    info.display_name = visual.attribute("DisplayName").value();
    const std::string logo = visual.attribute("Square44x44Logo").value();
    if (!logo.empty()) info.logo = get_package_image_from_indirect_string(folder_text, logo, package);
    info.executable = folder_text + native_text(executable);
    if (!fs::exists(reach_file(fs::path(info.executable)))) {
      NORV_LOG_DEBUG(".exe file not found under package folder: %s\n", folder_text.c_str());
      continue;
    }
    infos.push_back(std::move(info));
  }
  return infos;
}

std::string application_path::get_package_image_from_indirect_string(const std::string& folder,
                                                                     const std::string& logo,
                                                                     const win::winrt::Package& package) {
  const std::wstring indirect = L"@{" + package.Id().FullName() + L"?ms-resource://" + package.Id().Name() +
                                L"/Files/" + utf8_to_wide(logo) + L"}";
  wchar_t buffer[kIndirectStringCharacters] = {};
  win::HRESULT hr;
  try {
    hr = win::SHLoadIndirectString(indirect.c_str(), buffer, kIndirectStringCharacters, nullptr);
  } catch (...) {
    hr = win::E_FAIL;
  }
  if (hr == win::S_OK) return wide_to_utf8(buffer);
  NORV_LOG_ERROR("Could not load package image from indirect string.\n");
  // The manifest's logo text may differ in case from the files on disk, and the scale suffix is
  // joined to its stem as written: reach the chosen file so that the stored logo opens here.
  return reach_file(find_scaled_logo(reach_file(fs::path(folder + native_text(logo))))).string();
}

fs::path application_path::find_scaled_logo(const fs::path& logo) {
  const fs::path folder = logo.parent_path();
  const std::string stem = logo.stem().string();
  const std::string extension = logo.extension().string();
  if (!fs::is_directory(folder)) return {};

  constexpr std::string_view kMarker = ".scale-";
  bool found = false;
  std::string largest = "0";
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    const fs::path entry = it->path();
    if (!fs::is_regular_file(entry)) continue;
    const std::string entry_stem = entry.stem().string();
    const std::size_t marker = entry_stem.find(kMarker);
    if (marker == std::string::npos) continue;
    const std::string number = scale_number(entry_stem.substr(marker + kMarker.size()));
    if (!found || greater_number(number, largest)) largest = number;
    found = true;
  }
  const std::string suffix = found ? std::string(kMarker) + largest : std::string();
  return folder / fs::path(stem + suffix + extension);
}

}  // namespace norv::util::application::uwp
