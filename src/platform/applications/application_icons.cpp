// Application icons as PNG bytes: a packaged application's logo, an executable's own icon, or
// the shell's stock application icon.

#include <string>

#include "logging/log.h"
#include "platform/applications/application_path.h"
#include "platform/applications/gdiplus_helper.h"
#include "platform/applications/identifiers.h"
#include "platform/applications/uwp_application_path.h"
#include "platform/text_conversion.h"
#include "win/icons.h"

namespace norv::util::application {

namespace {
constexpr win::UINT kLargeIconPixels = 256;
}  // namespace

std::string application_path::get_icon(const std::wstring& path) {
  using norv::util::platform::utf8_to_wide;
  const std::string utf8_path = norv::util::platform::wide_to_utf8(path);
  std::string bytes;
  const auto packaged = uwp::application_path::get_uwp_apps();
  if (const auto found = packaged.find(utf8_path); found != packaged.end()) {
    gdiplus_helper::get_png_from_file_path(utf8_to_wide(found->second.logo), bytes);
    return bytes;
  }
  // Paths given here are often the lower-cased identifiers of the scans: reach the file first.
  const std::wstring file = utf8_to_wide(reach_file(norv::filesystem::path(path)).string());
  win::HICON icon = nullptr;
  if (win::SHDefExtractIconW(file.c_str(), 0, 0, &icon, nullptr, kLargeIconPixels) != win::S_OK) {
    NORV_LOG_ERROR("Cannot extract HICON from exe: %s!\n", utf8_path.c_str());
    return {};
  }
  gdiplus_helper::get_png_from_hicon(icon, bytes);
  win::DestroyIcon(icon);
  return bytes;
}

std::string application_path::get_default_icon() {
  win::SHSTOCKICONINFO info{};
  info.cbSize = sizeof info;
  if (win::SHGetStockIconInfo(win::SIID_APPLICATION, win::SHGSI_ICON, &info) != win::S_OK) {
    NORV_LOG_WARN("Cannot get stock icon info\n");
    return {};
  }
  std::string bytes;
  gdiplus_helper::get_png_from_hicon(info.hIcon, bytes);
  win::DestroyIcon(info.hIcon);
  return bytes;
}

}  // namespace norv::util::application
