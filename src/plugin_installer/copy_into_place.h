#pragma once
// Puts the plug-in installer's copies in place whole: a copy is made under a name nobody looks at,
// in the folder it is meant for, and renamed to its own name only once it is complete. A copy that
// fails half-way therefore never stands under a plug-in's name, where the next run would take it
// for an installed plug-in, and nothing is ever written through a link planted at a name: a rename
// replaces the name itself. A plug-in's copy is also on the disk before it is renamed into place,
// and its folder after, so that a power cut cannot leave an empty or partial plug-in under its
// name either.
//
// The installer runs as root and the host folders are where every user's applications load
// plug-ins from, so copies are made only in host folders that root alone can change, opened once
// and judged (host_folder.h), and every step goes through that folder's descriptor. The folders
// made here have fixed modes, whatever the umask: the staging folder with its "copy" and
// "replaced" folders 0700, so no other account can put anything into a copy on its way into place.
//
// Used by the plug-in classes on the installer's main thread. Other processes may work in the same
// host folders; the renames are single steps of the file system, and the temporary names are
// random, so they never meet another process's.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/filesystem/path.h"
#include "foundation/filesystem/unique_fd.h"
#include "standins/coordination_lock.h"

namespace copy_into_place {

// A staging folder's name: this prefix and 16 random lower-case hexadecimal digits.
inline constexpr std::string_view kStagingPrefix = ".plugin-copy-";
inline constexpr std::size_t kStagingDigits = 16;

// The step at which a copy into place failed: the plug-ins answer a copy that could not be made
// otherwise than an older version that would not give up its name.
enum class FailedStep : bool {
  kCopy,      // the copy could not be made whole beside the name, or could not take a free name
  kTakeName,  // the whole copy could not take the name from what stood there (in use elsewhere),
              // which stays at its name as it was
};

// A fresh hidden folder inside a host folder that receives a folder copy before it is put in
// place. The object owns the folder: its destructor removes it with whatever is still inside (the
// copy after a failure, the entries it replaced after a success) and logs a removal that fails.
// Only when a failed Commit could neither finish nor roll back whole (staging_commit.h) is the
// folder kept (and logged), with the record and whatever it set aside, so that nothing is lost:
// the next copy into the host folder settles it (RemoveLeftoverStagingFolders).
//
// While the object lives it holds the staging folder's coordination lock exclusively
// (standins/coordination_lock.h: a lock file no other account can open), which tells a copy in
// progress from one that was killed: the kernel drops the lock with the process, and
// RemoveLeftoverStagingFolders, in this or another process, removes only unlocked folders. The
// folder is empty until it is locked; it is made and locked under the host folder's SweepLock as a
// maker, and the clean-up removes an empty folder only under that lock as a sweeper, so that a
// folder just made is never taken for a leftover. Should a clean-up hold the folder's lock all the
// same, the maker waits for it a few seconds at most; should one remove the folder, another is
// made.
class StagingFolder {
 public:
  // Makes the staging folder (0700) inside the host folder open at `host_folder` (the caller's, from
  // OpenHostFolder, known as `host_path`), and locks it. On failure `error` tells why and nothing is
  // left to remove.
  StagingFolder(int host_folder, const norv::filesystem::path& host_path, std::error_code& error);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // Where the copy goes: every entry made here lands in the host folder under its own name.
  const norv::filesystem::path& CopyFolder() const noexcept { return copy_; }

  // Moves every entry of the copy folder into the host folder, in name order. The copy is written
  // to the disk first, then the commit record (staging_commit.h), and the host folder after the
  // last move: from the record on, a commit cut short by a kill or a power cut is finished or
  // rolled back by the next clean-up. What stands at an entry's name already (a folder, a file, a
  // link, which is never followed) exchanges names with the entry in one step, so that the name
  // never stands empty (where the file system cannot exchange, it is renamed aside first), and it
  // is removed with the staging folder once every entry is in place. When a step fails, each entry
  // moved so far is taken out again and what it replaced is put back, so that the host folder
  // holds what it held before, as long as all of it can go back; otherwise nothing is undone and
  // the staging folder is kept. The error of the failed step is returned, and `failed`, when
  // given, tells whether it was the exchange with, or the setting aside of, what stood at an
  // entry's name (FailedStep::kTakeName) or another.
  std::error_code Commit(FailedStep* failed = nullptr);

 private:
  norv::filesystem::path host_;
  std::string name_;                 // the staging folder's name in the host folder
  norv::filesystem::path folder_;    // the staging folder itself
  norv::filesystem::path copy_;      // folder_/copy
  norv::filesystem::path replaced_;  // folder_/replaced: what the copy's entries replaced
  norv::filesystem::unique_fd host_fd_;
  norv::filesystem::unique_fd folder_fd_;  // folder_ open; closed after its removal
  standins::coordination::lock lock_;      // folder_'s lock, let go after its removal
  norv::filesystem::unique_fd copy_fd_;
  norv::filesystem::unique_fd replaced_fd_;
  bool committed_ = false;  // every entry is in place
  bool keep_ = false;       // a failed commit could be neither finished nor rolled back
};

// Finishes or rolls back what earlier copies left in the host folder open at `host_folder` (from
// OpenHostFolder, known as `host_path`) when they were killed (or kept, see StagingFolder), and
// removes their staging folders. Only what is surely such a leftover is touched: an entry with a
// staging folder's name that is a real folder, not a link, owned by root or this process's
// account, and not locked by a StagingFolder alive in any process; an empty one only while no
// copy is making its staging folder there (the host folder's SweepLock as a sweeper). Everything
// goes through the descriptors of the host folder and of the leftover it checked and locked, never
// by path.
//
// A leftover with a commit record (staging_commit.h) was killed during its commit (or kept): while
// entries of it are not placed (waiting in "copy", or exchanged with what stood at their names),
// they are moved into the host folder, so that it holds the whole new set; when that fails, the
// entries moved in are taken out again and what they replaced is put back, so that it holds the
// whole old set, if all of that can go back. Once every entry is placed, the commit went through
// and is only finished. A record an earlier version wrote is settled by the steps it took. A leftover without
// one never began its commit: each entry it had set aside (an older version's leftover may hold some) is put
// back at its name. Either way only from a staging folder and folders in it that are writable by their owner
// alone (so that nobody else could have put anything there). A leftover that still holds something it set
// aside, or whose commit can be neither finished nor rolled back whole, is kept, and logged; nothing set
// aside is removed but after a commit that went through. Removal never follows a link. Failures are logged;
// the caller goes on whatever remains.
void RemoveLeftoverStagingFolders(int host_folder, const norv::filesystem::path& host_path);

// Whether a copy is written to the disk before it takes its name.
enum class Flush : bool {
  kNo,      // a scratch copy, read back at once and made anew each time
  kToDisk,  // a plug-in file: on the disk before it is renamed into place, its folder after
};

// Copies the file `source` to the entry `name` of the folder open at `folder` (known as
// `folder_path`) through a new file under a temporary name in that folder, renamed over `name`
// once complete: whatever stood at `name` (a file, a link) is replaced as a name, never written
// through. Every step goes through the folder's descriptor, so a folder judged through it is the
// one written in, whatever its path names meanwhile. The new file gets the source's permission
// bits. On failure the temporary file is gone and `name` is as it was, except when only the final
// write of the folder to the disk failed: then a new file that took a free name is removed again,
// so that nothing of uncertain standing is left under the name, and one that replaced a file stays
// (on the disk itself), so that the name never loses what it held. What killed copies of the same
// name left in the folder is removed first (RemoveLeftoverFileCopies); the copy holds the folder's
// SweepLock as a maker while its temporary name stands, and fails (resource_unavailable_try_again)
// when it cannot. `failed`, when given, tells on failure whether the whole copy could not be renamed
// over what stood at `name` (FailedStep::kTakeName) or another step failed.
std::error_code CopyFileInto(const norv::filesystem::path& source, int folder,
                             const norv::filesystem::path& folder_path, const std::string& name, Flush flush,
                             FailedStep* failed = nullptr);

// The same into the folder of `target` (which must exist), opened by its path for the purpose.
std::error_code CopyFile(const norv::filesystem::path& source, const norv::filesystem::path& target,
                         Flush flush);

// A temporary copy's name for `name`: this prefix (a dot, `name`, a dot) and kTemporaryCopyDigits
// random lower-case hexadecimal digits. The dot keeps it out of the host applications' lists.
inline constexpr std::size_t kTemporaryCopyDigits = 16;
std::string TemporaryCopyPrefix(const std::string& name);

// Removes the temporary copies of `name` that killed copies (CopyFileInto) left in the folder open
// at `folder` (known as `folder_path`): regular files of root's or this account's under such a
// name, never followed through a link, only while no copy is making one there (SweepLock as a
// sweeper; otherwise they stay for a later call). Failures are logged; nothing is returned.
void RemoveLeftoverFileCopies(int folder, const norv::filesystem::path& folder_path, const std::string& name);

}  // namespace copy_into_place
