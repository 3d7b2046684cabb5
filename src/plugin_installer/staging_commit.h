#pragma once
// The commit of a staging folder (copy_into_place.h) into its host folder, shared by the copy that
// made the staging folder and by the clean-up that finds a commit a killed copy began.
//
// A staging folder holds "copy" (the entries to put in place) and "replaced" (what stood at their
// names, set aside). Once the copy is whole and on the disk, the commit record "commit" is written
// into the staging folder: the names of the copy's entries, in the order they are moved. From then
// on the commit can be finished, or rolled back, from what the disk holds: an entry of the record
// still in "copy" has not been moved yet; one no longer there stands in the host folder, and what
// it replaced (if anything) is in "replaced". A staging folder without a record was left before
// its commit began: nothing of it stands in the host folder.
//
// What was set aside is removed only once every entry stands in the host folder, and the record
// last of all. So while an entry of the record still waits in "copy", everything set aside is
// whole and the commit may be rolled back; once none waits (or "copy" is gone), the commit went
// through, what was set aside may be partly removed, and the commit is only ever finished. Nothing
// set aside is ever removed but by that removal: a commit that can be neither finished nor rolled
// back whole leaves its staging folder in place, with the record, for a later run.
//
// Every step goes through descriptors of the folders the caller opened (and, for a clean-up,
// checked), never through their paths; the paths only name things in messages and for the fault
// points (standins/faults.h). The host folder is one that only root can change (host_folder.h).
// Used on the installer's main thread, under the staging folder's lock.

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/filesystem/path.h"

namespace copy_into_place::staging {

// The entries of a staging folder.
inline constexpr const char* kCopyName = "copy";
inline constexpr const char* kReplacedName = "replaced";
inline constexpr const char* kRecordName = "commit";
inline constexpr const char* kRecordDraftName = "commit.new";  // the record while it is written

// The folders one commit works in: open descriptors (the caller's) and the paths they go by. A
// settle passes -1 for a folder of the staging folder that is gone.
struct Folders {
  int host;
  int copy;
  int replaced;
  norv::filesystem::path host_path;
  norv::filesystem::path copy_path;
  norv::filesystem::path replaced_path;
};

// Writes the commit record with `names` into the staging folder open at `staging` (known as
// `staging_path`): a draft, on the disk, renamed to the record's name, and the folder on the disk
// after. A cleared code on success.
std::error_code WriteRecord(int staging, const norv::filesystem::path& staging_path,
                            const std::vector<std::string>& names);

// The names of the commit record in the staging folder open at `staging`; nothing (and `error`
// cleared) when there is no record. `error` is set when the record cannot be read or could have
// been written by another account, or holds something that is not a single name.
std::optional<std::vector<std::string>> ReadRecord(int staging, const norv::filesystem::path& staging_path,
                                                   std::error_code& error);

// How a commit, or the settle of one a killed run began, ended.
enum class Outcome {
  kPlaced,      // every entry stands in the host folder, which is on the disk
  kRolledBack,  // a step failed: the host folder holds what it held before, nothing is left set aside
  kStuck,       // neither: the staging folder holds something set aside that could not be put back,
                // or the record a later run needs to finish; it must be kept
};

// Moves each entry of `names` that is still in the copy folder into the host folder, in order;
// what stands at its name is first set aside into "replaced" (never over anything there). An entry
// no longer in the copy folder was moved by an earlier, interrupted run of the same commit. The
// host folder is written to the disk after the last move.
//
// When no entry waits in the copy folder (or `folders.copy` is -1: the folder is gone), the commit
// went through: only the host folder is written to the disk. When a step fails while entries
// still wait, the commit is rolled back, if it can be whole: only when whatever was set aside can
// go back to a name that is free, or that an entry of this commit holds. Every entry moved in (by
// this run or the earlier one) is then taken out again, last first, and what was set aside is put
// back. `outcome` tells how it ended; the failed step's error is returned (cleared for kPlaced).
// `set_aside_failed`, when given, is set when the step that failed was setting aside what stood at
// an entry's name (an entry in use elsewhere): that entry never left its name. Failures are logged.
std::error_code Place(const Folders& folders, const std::vector<std::string>& names, Outcome& outcome,
                      bool* set_aside_failed = nullptr);

// Removes the staging folder `name` of the host folder open at `host`, itself open at `staging`
// and known as `shown`, with everything in it, through the descriptors. After a commit that went
// through, the copy folder goes first (nothing waits in it), then what was set aside, the record
// last, so that a removal cut short still reads as that commit, finished; otherwise the record
// goes first, so that it reads as a copy that never began its commit (whose "replaced" the caller
// found empty).
std::error_code Remove(int host, const std::string& name, int staging, const norv::filesystem::path& shown,
                       bool committed);

}  // namespace copy_into_place::staging
