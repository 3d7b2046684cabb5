#pragma once
// Shell links with an application user model id (the Start-menu and desktop shortcuts).

#include <string>

namespace norv::util::platform {

// Writes the link file at `link` pointing at `target` (UTF-8), with the target's folder as the
// working folder and `app_id` as its application user model id. The link path and the app id
// are read in the ANSI code page. False, after a logged warning, when any step fails; then no
// file is written. Any thread (COM is initialised for the call).
bool make_link(const std::string& target, const std::string& link, const std::string& app_id);

}  // namespace norv::util::platform
