#pragma once
// The registry path text shared by both registry layers: a root name, a backslash and the
// subkey ("HKEY_LOCAL_MACHINE\SOFTWARE\Vendor"). The four root names are tried in a fixed order
// and the first that occurs anywhere in the text wins, so "SOFTWARE\HKEY_USERS\X" selects
// HKEY_USERS; callers and stored paths rely on this matching, so it is kept as it is.
// Pure functions; any thread.

#include <string>

#include "win/registry.h"

namespace norv::platform::registry_detail {

// The root of the first root name found in `text`, each name followed by `suffix` ("" or "\\");
// null when none occurs.
win::HKEY find_root(const std::string& text, const char* suffix);

// Everything after the first backslash, or nullopt-like false when there is none.
bool subkey_after_first_backslash(const std::string& text, std::string& subkey);

}  // namespace norv::platform::registry_detail
