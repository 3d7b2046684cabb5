#pragma once
// Detection tags: each detection of a depot's manifest finds a folder on this machine (a path the
// manifest names, another tag's folder, or where a registry value says an application lives),
// checks it against landmark files and stores it in the install's tag map under "{<tag>}".
//
// For each detection whose tag makes a whole placeholder (letters, digits and "_"; any other tag
// is ignored, an empty one included), in manifest order: when the key is not in the map yet, the
// detection's base path is stored when it exists; then, when the key is in the map (found now, or
// a built-in folder, a custom tag or an earlier detection), every landmark must exist relative to
// the key's text and the text becomes the canonical form of `path_append` taken against it. A
// missing landmark or an append that does not exist removes the key. A landmark or append that
// starts with "." (not "..") is taken against the parent folder when the key names a file.
//
// A detection's text is the caller's when it settles a key the caller gave (a custom tag of the
// same name) or copies one (`another_tag` naming a key of the caller): such a key stays marked in
// `from_caller`, a copy is marked, and a key that is removed loses its mark.
//
// Errors of the existence test of a new base and of the is-it-a-file test are not caught: they
// end the install. Errors while checking landmarks or taking canonical forms remove the key.
//
// Stateless; any thread may call it. Registry lookups go through the process-wide application
// path object (norv::util::application::get_path_from_registry).

#include "installer/install_tag_map.h"
#include "norv/common_protocol/installer.pb.h"

namespace norv::installer {

void resolve_detection_tags(const norv::protocol::installer::Installer& section, install_tags& tags);

}  // namespace norv::installer
