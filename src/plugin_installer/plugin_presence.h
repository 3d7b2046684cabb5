#pragma once
// Whether a plug-in that is a folder in a host folder stands installed there: the CEP extension in
// the CEP extensions folder, the Lightroom Classic plug-in in either Modules folder. The plug-ins'
// presence tests (IsInstalled, the version checks, the folder copy's "already installed") ask it.
//
// What stands at a plug-in's name decides whether an install copies the plug-in, whether a query
// counts it and whether an uninstall removes it. In a host folder another account can change, that
// account could put anything there: an empty folder, or a link to a folder of its own, taken for
// the installed plug-in, would make the install skip its copy and report success, and the query
// count a plug-in that is not there. So the presence test is held to the rule for what the
// installer writes in a host folder (host_folder.h): nothing in a host folder that is refused
// counts as installed, and in one that passes, the name is looked at through the folder's
// descriptor and only a real folder there counts (a link is never followed).
//
// Stateless; any thread.

#include <string>

#include "foundation/filesystem/path.h"

namespace copy_into_place {

struct PlugInPresence {
  bool installed = false;
  // When the host folder, or the name in it, could not be looked at: which, and why (the host
  // folder's refusal, say). Empty when the answer is plain: a plug-in folder, or nothing, there.
  std::string why_not_looked_at;
};

// Whether the folder `name` (a single name) of the host folder `host_folder` (a plain absolute
// path) stands there as an installed plug-in. A host folder that is not there holds nothing.
PlugInPresence FindInstalledPlugIn(const norv::filesystem::path& host_folder, const std::string& name);

}  // namespace copy_into_place
