#pragma once
// Diagnostic dump archives: one ZIP archive with what is known about the running process, for a
// crash report to carry. All files live in the staging folder (norv::paths::log_staging_dir),
// named by the staging getters of norv::paths for an origin and a component:
//
//   dump             the origin's dump file, written on the spot
//   sample metadata  the origin's sample metadata file, when present
//   high-CPU logs    NorvCorvidaPlus_high_cpu-logs.zip, when present and the component is
//                    "high_cpu" (deleted after any request that found it)
//   in-memory log    the logging controller's in-memory records, when it exists
//
// Origins are "backend" (the agent files), "updater" and "voice", spelled exactly so. The
// staging folder is private to the current user (0700) and refused when it is a link or owned
// by someone else; every file written there is created private (0600) and never through a link.
// The sources are deleted only once the archive was written; otherwise they stay for a later
// attempt and the request answers false.
//
// Everything runs on the calling thread; processes share the staging folder, told apart by the
// process id in the file names.

#include <string>
#include <vector>

#include "foundation/filesystem/path.h"

namespace norv::util::platform {

// True when the archive was written, or when there was nothing to put in one; false for an
// empty or unknown origin, a staging folder that cannot be used, or an archive not written.
// With `clean_old_files`, staging files an hour old or older are deleted first.
bool create_sentry_dump(const std::string& origin, const std::string& component, bool clean_old_files);

// Deletes the staging folder's files (never its subfolders); with `keep_recent`, only those
// whose last write is 60 minutes ago or more.
void delete_sentry_dump(bool keep_recent);

// Writes the regular files of `files` into one archive at `archive_path`, each named by its path
// relative to `base_folder` (its whole path when that is empty); unreadable files are skipped.
// False, with an error logged, when the archive could not be made or written.
bool create_zip_archive(const std::vector<norv::filesystem::path>& files, const std::string& archive_path,
                        const std::string& base_folder);

}  // namespace norv::util::platform
