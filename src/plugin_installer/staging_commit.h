#pragma once
// The commit of a staging folder (copy_into_place.h) into its host folder, shared by the copy that
// made the staging folder and by the clean-up that finds a commit a killed copy began.
//
// A staging folder holds "copy" (the entries to put in place) and "replaced" (what stood at their
// names, set aside). Once the copy is whole and on the disk, the commit record "commit" is written
// into the staging folder: the copy's entries in the order they are moved, each by its name and
// the identity of the incoming entry (its inode number). From then on the commit can be finished,
// or rolled back, from what the disk holds.
//
// An entry whose name holds something takes it by exchanging names with what stands there, in one
// step (renameat2 RENAME_EXCHANGE): the incoming entry is at the name, and what stood there is in
// "copy" in its place, from where it moves on into "replaced". So the name holds a whole entry, the
// old or the new, at every moment. An entry stands at one of three stages, which the disk tells:
//
//   waiting    "copy" holds the incoming entry (the recorded identity) under its name; the name
//              holds what stood there, or nothing, or (without the exchange, below) it was set aside
//   exchanged  "copy" holds another entry under the name: what stood there, exchanged out; the
//              incoming entry stands at the name
//   placed     "copy" holds nothing under the name: the incoming entry stands at the name, and what
//              it replaced, if anything, is in "replaced"
//
// A commit takes each entry from waiting (over exchanged) to placed, and a roll-back takes the same
// steps back: what an entry replaced goes from "replaced" into "copy" beside it (exchanged), and
// the two exchange names again (waiting). A kill at any point leaves each entry at one of the
// stages, which the next run reads, and from which it goes on forward or back.
//
// Where the file system cannot exchange (renameat2 answers EINVAL, ENOSYS or EOPNOTSUPP), the commit
// takes the steps without it: what stands at the name is first set aside into "replaced", then the
// incoming entry moves to the name, which stands empty in between (waiting, with what stood there
// set aside); a roll-back moves the incoming entry back into "copy" and puts back what was set
// aside. Records of earlier versions of this program name the entries without their identities:
// such a commit never exchanged anything, and it is finished or rolled back by the steps without
// the exchange (an entry still in "copy" is waiting). An earlier version finds a record with
// identities unusable (a name with a "/"), and keeps that staging folder as it is.
//
// The identity is the inode number alone: an incoming entry and what it is exchanged with stand in
// one file system at the same time, so theirs differ, while a device number may change from one
// start of the system to the next. A staging folder without a record was left before its commit
// began: nothing of it stands in the host folder.
//
// What was set aside is removed only once every entry is placed, and the record last of all. So
// while an entry of the record is waiting or exchanged, everything set aside is whole (in
// "replaced", or exchanged into "copy") and the commit may be rolled back; once every entry is
// placed (or "copy" is gone), the commit went through, what was set aside may be partly removed,
// and the commit is only ever finished. Nothing set aside is ever removed but by that removal: a
// commit that can be neither finished nor rolled back whole leaves its staging folder in place,
// with the record, for a later run.
//
// Every step goes through descriptors of the folders the caller opened (and, for a clean-up,
// checked), never through their paths; the paths only name things in messages and for the fault
// points (standins/faults.h: an exchange is a "file.rename" on the entry in "copy" and at its name,
// as the move to the name without the exchange is). The host folder is one that only root can change
// (host_folder.h). Used on the installer's main thread, under the staging folder's lock.

#include <sys/types.h>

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

// An entry of a commit: its name, in the copy folder and in the host folder, and the identity of
// the incoming entry (its inode number), which records of earlier versions do not hold.
struct Entry {
  std::string name;
  std::optional<ino_t> incoming;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The entries `names` of the copy folder open at `copy`, each with its identity. `error` is set
// when an entry cannot be looked at.
std::vector<Entry> Identify(int copy, const std::vector<std::string>& names, std::error_code& error);

// Writes the commit record with `entries` into the staging folder open at `staging` (known as
// `staging_path`): a draft, on the disk, renamed to the record's name, and the folder on the disk
// after. Each entry is its name, then "/" and its identity in decimal when it has one, then a NUL
// (no name holds "/" or NUL). A cleared code on success.
std::error_code WriteRecord(int staging, const norv::filesystem::path& staging_path,
                            const std::vector<Entry>& entries);

// The entries of the commit record in the staging folder open at `staging`, with or without their
// identities; nothing (and `error` cleared) when there is no record. `error` is set when the record
// cannot be read or could have been written by another account, or holds something that is not a
// single name with, or without, an identity.
std::optional<std::vector<Entry>> ReadRecord(int staging, const norv::filesystem::path& staging_path,
                                             std::error_code& error);

// How a commit, or the settle of one a killed run began, ended.
enum class Outcome {
  kPlaced,      // every entry stands in the host folder, which is on the disk
  kRolledBack,  // a step failed: the host folder holds what it held before, nothing is left set aside
  kStuck,       // neither: the staging folder holds something set aside that could not be put back,
                // or the record a later run needs to finish; it must be kept
};

// Moves each entry of `entries` that is not placed yet into the host folder, in order, as the
// top of this file says: by the exchange with what stands at its name, or (without an identity, or
// where the file system cannot exchange) with what stands there set aside into "replaced" first,
// never over anything there. An entry no longer waiting was moved by an earlier, interrupted run
// of the same commit: an exchanged one only moves on. The host folder is written to the disk after
// the last move.
//
// When every entry is placed (or `folders.copy` is -1: the folder is gone), the commit went
// through: only the host folder is written to the disk. When a step fails while entries are not
// placed, the commit is rolled back, if it can be whole: only when whatever was set aside can go
// back to a name that is free, or that an entry of this commit holds. Every entry moved in (by
// this run or the earlier one) is then taken out again, last first, by the steps back, and what was
// set aside is put back. `outcome` tells how it ended; the failed step's error is returned
// (cleared for kPlaced). `set_aside_failed`, when given, is set when the step that failed was the
// exchange with, or the setting aside of, what stood at an entry's name (an entry in use
// elsewhere): that entry never left its name. Failures are logged.
std::error_code Place(const Folders& folders, const std::vector<Entry>& entries, Outcome& outcome,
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
