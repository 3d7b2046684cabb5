// The link scan of get_installed_applications: which folders hold application links, and which
// executable each link names.

#include <string>
#include <system_error>

#include "foundation/filesystem/directory_iterator.h"
#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "platform/applications/identifiers.h"
#include "platform/applications/scan_steps.h"
#include "platform/text_conversion.h"
#include "win/known_folders.h"

namespace norv::util::application {
namespace {

namespace fs = norv::filesystem;
using norv::util::platform::utf8_to_wide;
using norv::util::platform::wide_to_utf8;

// The low word 0x39 is 0x01 + 0x08 + 0x10 + 0x20, the four flags. The high word 0x0001 is the time
// limit, which Resolve reads from there only when SLR_NO_UI is set.
constexpr win::DWORD kResolveFlags = 0x10039;  // SLR_NO_UI | NOUPDATE | NOSEARCH | NOTRACK, 1 ms
// Counted in wide characters with the terminating null included, as GetPath expects.
constexpr int kMaxPath = 260;

// Releases an interface when the scope ends.
template <typename T>
struct released {
  // Filled through its address by the call that creates the interface, and still null if that call
  // fails. A holder owns one reference and must not be copied, or the reference would be released
  // twice.
  T* pointer = nullptr;
  ~released() {
    if (pointer) pointer->Release();
  }
};

// Copies the text before freeing the shell's buffer. The buffer is freed on failure too, which is
// harmless because CoTaskMemFree accepts null.
std::wstring known_folder(const win::KNOWNFOLDERID& id, bool& found) {
  wchar_t* path = nullptr;
  found = win::SUCCEEDED(win::SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr;
  std::wstring folder = found ? std::wstring(path) : std::wstring();
  win::CoTaskMemFree(path);
  return folder;
}

// Compared with exact capitals by the caller, so this must be given the folder as the system wrote
// it, not an identifier.
std::string last_element(const fs::path& folder) { return folder.filename().string(); }

// The system applications' browser folders: each "MicrosoftEdge.exe" directly inside is taken as
// it is, with no existence test and no log line.
void add_edge_executables(std::set<std::string>& apps, const fs::path& edge_folder) {
  std::error_code ec;
  for (fs::directory_iterator it(edge_folder, ec), end; !ec && it != end; ++it) {
    const fs::path entry = it->path();
    // The name is matched with its capitals first; only the stored path is lower-cased, to agree
    // with the identifiers from links.
    if (entry.filename().string() == "MicrosoftEdge.exe") apps.insert(lowercase_ascii(entry.string()));
  }
}

}  // namespace

// Builds the list in table order without testing that a folder exists; one that is missing simply
// yields no entries in add_win32_apps.
std::vector<std::wstring> collect_link_folders() {
  struct Source {
    win::KNOWNFOLDERID id;
    // False when the known folder is only a base for its suffixes: the Windows folder gives
    // "/SystemApps" and is not scanned itself.
    bool folder_itself;
    std::vector<const wchar_t*> suffixes;
  };
  const Source sources[] = {
      {win::FOLDERID_Desktop, true, {}},
      {win::FOLDERID_PublicDesktop, true, {}},
      {win::FOLDERID_Programs, true, {}},
      {win::FOLDERID_CommonPrograms, true, {L"/Norrvale", L"/Accessories"}},
      {win::FOLDERID_UserPinned, false, {L"/TaskBar"}},
      {win::FOLDERID_ApplicationShortcuts, true, {}},
      {win::FOLDERID_Windows, false, {L"/SystemApps"}},
  };
  std::vector<std::wstring> folders;
  for (const auto& source : sources) {
    bool found = false;
    const std::wstring folder = known_folder(source.id, found);
    // Skips the suffixes as well, since without a base they would become paths at the file
    // system's root.
    if (!found) continue;
    if (source.folder_itself) folders.push_back(folder);
    for (const wchar_t* suffix : source.suffixes) folders.push_back(folder + suffix);
  }
  return folders;
}

// Takes one link file through a chain of tests, each of which logs its reason and returns, so
// `apps` changes only at the end. `file` is a second interface of the same object as `link`:
// loading through it decides what Resolve and GetPath then report. That is why one `link` can
// serve all files in turn.
void process_app_path_candidate(std::set<std::string>& apps, const std::wstring& link_file,
                                win::IShellLinkW* link) {
  const std::string link_text = wide_to_utf8(link_file);
  // The case counts here: "UPPER.LNK" is skipped. It is only a debug line because ordinary files
  // are expected among the links.
  if (fs::path(link_file).extension().string() != ".lnk") {
    NORV_LOG_DEBUG("Skipping non-link file: %s", link_text.c_str());
    return;
  }
  released<win::IPersistFile> file;
  if (win::FAILED(link->QueryInterface(win::IID_IPersistFile, reinterpret_cast<void**>(&file.pointer)))) {
    NORV_LOG_WARN("QueryInterface failed: 0x%08x", win::GetLastError());
    return;
  }
  if (win::FAILED(file.pointer->Load(link_file.c_str(), win::STGM_READ))) {
    NORV_LOG_WARN("Load file failed for %s: 0x%08x", link_text.c_str(), win::GetLastError());
    return;
  }
  if (win::FAILED(link->Resolve(nullptr, kResolveFlags))) {
    NORV_LOG_WARN("Resolve file failed for %s: 0x%08x", link_text.c_str(), win::GetLastError());
    return;
  }
  wchar_t target_buffer[kMaxPath] = {};
  // Compared with S_OK and not tested with FAILED, because S_FALSE is a success code that means
  // the link has no path.
  if (link->GetPath(target_buffer, kMaxPath, nullptr, win::SLGP_RELATIVEPRIORITY) != win::S_OK) {
    NORV_LOG_WARN("Get path failed for %s: 0x%08x", link_text.c_str(), win::GetLastError());
    return;
  }
  // Lower-cased before the extension test, so "Tool.EXE" passes as ".exe".
  const std::string target = lowercase_ascii(wide_to_utf8(target_buffer));
  if (fs::path(target).extension().string() != ".exe") {
    NORV_LOG_WARN("Incorrect path extension for %s: %s", link_text.c_str(), target.c_str());
    return;
  }
  // The lower-cased identifier does not open the file here: reach it first.
  std::error_code ec;
  if (!fs::exists(reach_file(fs::path(target)), ec) || ec) {
    NORV_LOG_WARN("Path does not exist: %s", target.c_str());
    return;
  }
  NORV_LOG_INFO("Adding application path: %s", target.c_str());
  // Stores the identifier, not the path that reach_file found, so links that differ only in case
  // add one entry.
  apps.insert(target);
}

// COM must be initialised on this thread, and stay so until `link` is released on return. If the
// link object cannot be created, `apps` is left as it was.
void add_win32_apps(std::set<std::string>& apps, std::function<bool()> should_stop) {
  released<win::IShellLinkW> link;
  if (win::FAILED(win::CoCreateInstance(win::CLSID_ShellLink, nullptr, win::CLSCTX_INPROC_SERVER,
                                        win::IID_IShellLinkW, reinterpret_cast<void**>(&link.pointer)))) {
    NORV_LOG_WARN("Could not cocreate instance: 0x%08X", win::GetLastError());
    return;
  }
  for (const std::wstring& folder_text : collect_link_folders()) {
    const fs::path folder(folder_text);
    const bool in_system_apps = last_element(folder) == "SystemApps";
    // True for the user's and the common Programs folder alike, so a Zoom folder is looked for in
    // both.
    const bool in_programs = last_element(folder) == "Programs";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; ++it) {
      // Leaves the inner loop only. The next folder is still opened and asks again at its first
      // entry.
      if (should_stop()) break;
      const fs::path entry = it->path();
      std::error_code status_error;
      if (!fs::is_directory(entry, status_error)) {
        if (fs::is_regular_file(entry, status_error))
          process_app_path_candidate(apps, entry.wstring(), link.pointer);
        // Everything that is not a directory ends here, so the code below sees directories only.
        continue;
      }
      const std::string name = entry.filename().string();
      if (in_system_apps) {
        // The name is searched for its fixed part, because the text after the underscore is not
        // compared.
        if (name.find("Microsoft.MicrosoftEdge_") != std::string::npos) add_edge_executables(apps, entry);
      } else if (in_programs && name == "Zoom") {
        const fs::path candidate = entry / fs::path("Zoom.lnk");
        NORV_LOG_DEBUG("Found Zoom candidate: %s\n", candidate.string().c_str());
        // The candidate was composed, not listed by the iterator, so it may not exist.
        if (fs::is_regular_file(candidate, status_error))
          process_app_path_candidate(apps, candidate.wstring(), link.pointer);
      }
    }
  }
}

}  // namespace norv::util::application
