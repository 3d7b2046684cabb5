/*
 * Answers package queries from a JSON catalogue kept for each user SID, and turns indirect package
 * resource strings into file paths. FindPackagesForUser reads the catalogue afresh on each call,
 * so changes to it show at the next query. A missing catalogue means no packages, while a
 * malformed one throws hresult_error. SHLoadIndirectString searches the effective account's
 * packages through package_resource and reports such an exception as E_FAIL.
 */
#include "win/packages.h"

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "standins/bounded_json.h"
#include "standins/file_bytes.h"
#include "standins/identity.h"
#include "standins/path_text.h"
#include "standins/system_root.h"
#include "standins/utf.h"
#include "win/last_error.h"

namespace win::winrt {
namespace {

namespace fs = std::filesystem;

// 4 << 20 is 4,194,304 bytes, the size limit handed to the catalogue read.
constexpr std::size_t kMaxCatalogueBytes = 4 << 20;

// The cast prints the bit pattern of a negative code: ERROR_FILE_NOT_FOUND as an HRESULT gives
// 0x80070002, ten characters and a terminator in the buffer of 16.
std::string hex(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

// Being noreturn, it lets callers use a checked value straight after the test.
[[noreturn]] void throw_invalid_catalogue() { throw hresult_error(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)); }

std::wstring wide_or_throw(const nlohmann::json& value) {
  if (!value.is_string()) throw_invalid_catalogue();
  auto wide = standins::utf::to_wide(value.get_ref<const std::string&>());
  if (!wide) throw_invalid_catalogue();
  return *wide;
}

fs::path catalogue_file(const std::string& sid) {
  return standins::root::system_folder() / "packages" / (sid + ".json");
}

// The packages of the catalogue of `sid`, in catalogue order.
std::vector<Package> read_catalogue(const std::string& sid) {
  // The SID becomes a file name, so one that is empty or contains a slash gets an empty list
  // before any path is built from it.
  if (sid.empty() || sid.find('/') != std::string::npos) return {};
  std::string text;
  if (!standins::read_file_bytes(catalogue_file(sid), kMaxCatalogueBytes, text)) {
    // errno has to be examined before another call can change it. Only ENOENT counts as having no
    // packages; other read failures are reported as invalid data.
    if (errno == ENOENT) return {};
    throw_invalid_catalogue();
  }
  const auto json = standins::bounded_json::parse(text);
  if (!json || !json->is_array()) throw_invalid_catalogue();
  std::vector<Package> packages;
  for (const auto& item : *json) {
    // Name and full name are required, the other members optional. One bad item fails the whole
    // catalogue instead of being skipped.
    if (!item.is_object() || !item.contains("name") || !item.contains("fullName")) throw_invalid_catalogue();
    const std::wstring name = wide_or_throw(item["name"]);
    const std::wstring full_name = wide_or_throw(item["fullName"]);
    std::wstring location;
    if (item.contains("location")) {
      const auto converted = standins::path::from_windows(std::wstring_view(wide_or_throw(item["location"])));
      // A location that cannot be converted back becomes empty. The package stays listed, and
      // InstalledLocation throws for it later.
      location = standins::utf::to_wide(converted.native()).value_or(std::wstring());
    }
    std::vector<std::wstring> entries;
    if (item.contains("appListEntries")) {
      if (!item["appListEntries"].is_array()) throw_invalid_catalogue();
      for (const auto& entry : item["appListEntries"]) entries.push_back(wide_or_throw(entry));
    }
    packages.emplace_back(PackageId(name, full_name), std::move(location), std::move(entries));
  }
  return packages;
}

}  // namespace

hresult_error::hresult_error(HRESULT code) : std::runtime_error("hresult_error " + hex(code)), code_(code) {}

// The folder is checked here and not when the catalogue is read, so a listed package may still
// throw ERROR_FILE_NOT_FOUND.
StorageFolder Package::InstalledLocation() const {
  const auto native = standins::utf::to_utf8(location_);
  std::error_code ec;
  if (location_.empty() || !native || !fs::is_directory(*native, ec))
    throw hresult_error(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // Trailing slashes are dropped but a lone root is kept: "/apps/demo//" becomes "/apps/demo", and
  // "/" stays.
  std::wstring path = location_;
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  return StorageFolder(std::move(path));
}

// The task captures its own copy of the entry names, so it does not depend on this Package staying
// alive.
IAsyncOperation<std::vector<AppListEntry>> Package::GetAppListEntriesAsync() const {
  return standins::ppl::create_task([names = entries_] {
    std::vector<AppListEntry> entries;
    for (const auto& name : names) entries.emplace_back(name);
    return entries;
  });
}

// An empty SID stands for the effective account; one that cannot be converted to UTF-8 throws
// E_INVALIDARG.
std::vector<Package> PackageManager::FindPackagesForUser(std::wstring_view user_sid) const {
  if (user_sid.empty()) return read_catalogue(standins::effective_account().sid);
  const auto sid = standins::utf::to_utf8(user_sid);
  if (!sid) throw hresult_error(E_INVALIDARG);
  return read_catalogue(*sid);
}

}  // namespace win::winrt

namespace win {
namespace {

// The file an indirect package resource names, or nullopt.
std::optional<std::filesystem::path> package_resource(std::wstring_view source) {
  // @{<full name>?ms-resource://<name>/Files/<relative path>}
  if (source.size() < 3 || source.substr(0, 2) != L"@{" || source.back() != L'}') return std::nullopt;
  const std::wstring_view inner = source.substr(2, source.size() - 3);
  const std::size_t question = inner.find(L'?');
  if (question == std::wstring_view::npos) return std::nullopt;
  const std::wstring_view full_name = inner.substr(0, question);
  std::wstring_view resource = inner.substr(question + 1);
  constexpr std::wstring_view kScheme = L"ms-resource://";
  if (!resource.starts_with(kScheme)) return std::nullopt;
  resource.remove_prefix(kScheme.size());
  // The first "/Files/" divides name from path, so a later one belongs to the path. The 7 added
  // below is its length.
  const std::size_t files = resource.find(L"/Files/");
  if (files == std::wstring_view::npos) return std::nullopt;
  const std::wstring_view name = resource.substr(0, files);
  const std::wstring_view relative = resource.substr(files + 7);
  if (relative.empty()) return std::nullopt;

  // Both names must match exactly, case included. Once a package matches, a failed check ends the
  // search without trying later packages.
  for (const auto& package : winrt::PackageManager().FindPackagesForUser(L"")) {
    if (package.Id().FullName() != full_name || package.Id().Name() != name) continue;
    const std::filesystem::path below = standins::path::from_windows(relative);
    // An absolute right-hand side would replace the package folder when the two are joined below,
    // so it is refused first.
    if (below.empty() || below.is_absolute()) return std::nullopt;
    for (const auto& element : below)
      if (element == "..") return std::nullopt;  // a resource never lies outside its package
    // InstalledLocation throws when the folder is gone; SHLoadIndirectString catches that.
    const auto folder = standins::utf::to_utf8(package.InstalledLocation().Path());
    if (!folder) return std::nullopt;
    const auto file = standins::path::resolve_case(std::filesystem::path(*folder) / below);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
  }
  return std::nullopt;
}

}  // namespace

HRESULT SHLoadIndirectString(LPCWSTR source, LPWSTR out, UINT size, void** /*reserved*/) {
  if (source == nullptr || out == nullptr || size == 0) return E_INVALIDARG;
  // From here on, every failure leaves the caller an empty string rather than old buffer contents.
  out[0] = L'\0';
  std::wstring result;
  const std::wstring_view text(source);
  // Text without a leading "@" is not indirect and is copied out unchanged.
  if (!text.starts_with(L"@")) {
    result = text;
  } else {
    try {
      const auto file = package_resource(text);
      if (!file) return E_FAIL;
      auto wide = standins::utf::to_wide(file->native());
      if (!wide) return E_FAIL;
      result = std::move(*wide);
    } catch (const winrt::hresult_error&) {
      return E_FAIL;
    }
  }
  // Equality fails too, because the terminator needs a place: five units need a size of at least
  // 6. Nothing is cut short to fit.
  if (standins::utf::utf16_units(result) >= size) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::wmemcpy(out, result.c_str(), result.size() + 1);
  return S_OK;
}

}  // namespace win
