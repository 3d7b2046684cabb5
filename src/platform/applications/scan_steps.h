#pragma once
// The steps behind application_path's scans and look-ups, each testable on its own. Called on
// the thread of the application_path operation that uses them; no state is kept between calls.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "win/registry.h"
#include "win/shell_link.h"

namespace norv::util::application {

// The folders whose links name installed applications, in scan order: the desktop, the public
// desktop, the Start menu's programs (the user's, then the common ones with their maker's and
// "Accessories" folders), the taskbar's pinned links, the application shortcuts and the system
// applications. A folder whose known-folder lookup fails is left out.
std::vector<std::wstring> collect_link_folders();

// Adds the executables that the links of collect_link_folders() point at, and the system
// applications' browser, to `apps`. `should_stop` is asked before each entry; true moves on to
// the next folder. Needs COM on the calling thread.
void add_win32_apps(std::set<std::string>& apps, std::function<bool()> should_stop);

// Adds the target of one link file to `apps` when it is an existing ".exe"; each refusal is
// logged. `link` is loaded through its persist-file facet, which is released again.
void process_app_path_candidate(std::set<std::string>& apps, const std::wstring& link_file,
                                win::IShellLinkW* link);

// A string of the file's version resource ("\FileDescription", "\ProductVersion"), without
// trailing white space; empty when the file has no resource or no such string.
std::string read_version_string(const std::string& file_path, const std::wstring& value_name);

// The expanded, lower-cased default values of the subkeys of an open App Paths key whose full
// text is `key_text`.
std::vector<std::string> read_app_paths(win::HKEY key, const std::string& key_text);

}  // namespace norv::util::application
