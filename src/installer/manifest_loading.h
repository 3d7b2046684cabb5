#pragma once
// A depot's manifest ("manifest.json" in its local folder) and the search of a depository for the
// product's installer command.
//
// A manifest is read only for a PRESENT depot whose file list holds "manifest.json" exactly. A
// manifest that cannot be parsed is logged and read as empty (the record is left as it was before
// the parse, which for a fresh record is empty); callers treat an empty manifest like one without
// an installer section. An error while testing whether the file exists, other than its absence
// (a denied folder, a symbolic-link loop), raises norv::filesystem::filesystem_error to the caller.
//
// Stateless; any thread may call them.

#include "foundation/filesystem/path.h"
#include "norv/common_protocol/manifest.pb.h"
#include "norv/common_protocol/updates.pb.h"
#include "platform/process.h"

namespace norv::installer {

norv::protocol::manifest::Manifest load_manifest(const norv::filesystem::path& file);

norv::protocol::manifest::Manifest load_depot_manifest(const norv::protocol::updates::Depot& depot);

// The first PRESENT depot whose manifest has an installer command fills `process`: the command's
// executable, expanded with the depot's folder and no tags, and its arguments as written. False,
// with `process` untouched, when no depot has one.
bool find_installer(const norv::protocol::updates::Depository& depository, norv::platform::Process& process);

}  // namespace norv::installer
