#pragma once
// Packaged applications of the stand-in platform: the Windows Runtime package API that the scan of
// installed applications uses, and the shell's loader of a package's indirect resource strings.
//
// The packages installed for an account are a catalogue in the system root,
// ".system/packages/<SID>.json":
//   [{"name": "Vendor.App", "fullName": "Vendor.App_1.0.0.0_x64__abc",
//     "location": "C:\\Program Files\\WindowsApps\\Vendor.App_1.0.0.0_x64__abc",
//     "appListEntries": ["App"]}]
// Each location holds a real appxmanifest.xml, which callers read themselves. The location may be
// Windows text or a native path (converted with standins::path::from_windows); appListEntries may
// be left out (a framework package has none). No catalogue means no packages.
//
// As in the Windows Runtime, a failed call throws winrt::hresult_error carrying its HRESULT.
// Objects are values; any thread may use them (the catalogue is read at FindPackagesForUser).

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "standins/ppl/task.h"
#include "win/last_error.h"
#include "win/types.h"

namespace win::winrt {

class hresult_error : public std::runtime_error {
 public:
  explicit hresult_error(HRESULT code);
  HRESULT code() const noexcept { return code_; }

 private:
  HRESULT code_;
};

// An asynchronous call: get() waits for its result on the caller's thread (never call it on a
// thread that the result's own work needs).
template <typename T>
using IAsyncOperation = standins::ppl::task<T>;

class AppDisplayInfo {
 public:
  explicit AppDisplayInfo(std::wstring display_name) : display_name_(std::move(display_name)) {}
  const std::wstring& DisplayName() const noexcept { return display_name_; }

 private:
  std::wstring display_name_;
};

class AppListEntry {
 public:
  explicit AppListEntry(std::wstring display_name) : info_(std::move(display_name)) {}
  const AppDisplayInfo& DisplayInfo() const noexcept { return info_; }

 private:
  AppDisplayInfo info_;
};

class PackageId {
 public:
  PackageId(std::wstring name, std::wstring full_name)
      : name_(std::move(name)), full_name_(std::move(full_name)) {}
  const std::wstring& Name() const noexcept { return name_; }
  const std::wstring& FullName() const noexcept { return full_name_; }

 private:
  std::wstring name_, full_name_;
};

class StorageFolder {
 public:
  explicit StorageFolder(std::wstring path) : path_(std::move(path)) {}
  // The folder as a native path, without a trailing separator.
  const std::wstring& Path() const noexcept { return path_; }

 private:
  std::wstring path_;
};

class Package {
 public:
  Package(PackageId id, std::wstring location, std::vector<std::wstring> app_list_entries)
      : id_(std::move(id)), location_(std::move(location)), entries_(std::move(app_list_entries)) {}

  const PackageId& Id() const noexcept { return id_; }
  // Throws hresult_error(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) when the folder is missing.
  StorageFolder InstalledLocation() const;
  // The package's entries of the application list, in catalogue order, delivered on the task pool.
  IAsyncOperation<std::vector<AppListEntry>> GetAppListEntriesAsync() const;

 private:
  PackageId id_;
  std::wstring location_;
  std::vector<std::wstring> entries_;
};

class PackageManager {
 public:
  // The packages of the account with that SID; "" means the calling thread's account. Throws
  // hresult_error(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) for a catalogue that cannot be read or
  // is not of the shape above.
  std::vector<Package> FindPackagesForUser(std::wstring_view user_sid) const;
};

}  // namespace win::winrt

namespace win {

// Resolves "@{<package full name>?ms-resource://<package name>/Files/<relative path>}" for a
// package of the calling thread's account: S_OK with the file's native path when
// <location>/<relative path> (Windows text, letter case ignored below the root) is an existing
// file, else E_FAIL. Text that does not start with "@" is copied as it is. `size` counts UTF-16
// units with the NUL; a result that does not fit gives HRESULT_FROM_WIN32(122).
HRESULT SHLoadIndirectString(LPCWSTR source, LPWSTR out, UINT size, void** reserved);

}  // namespace win
