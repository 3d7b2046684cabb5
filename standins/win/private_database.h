#pragma once
// Where the stand-ins keep their SQLite databases (the registry, the security records): in
// .system/databases of the system root, the running account's alone (0700), each database file
// 0600, so that no other account can open one.
//
// SQLite coordinates the connections of several processes with byte-range locks on the database
// file and on its "-shm" file, and a byte-range lock can be taken on any file one can open, even
// for reading only: another account that could open them could hold every writer of the root up
// for as long as it likes. SQLite gives the "-wal", "-shm" and "-journal" files it makes the mode
// of their database file, so they are 0600 too, whatever the umask.
//
// An earlier layout kept each database in .system itself, open to every account. The first
// process that wants such a database carries it over, under a coordination lock: the old files are
// closed to others, copied as they lie (the database with its write-ahead log and rollback
// journal, which SQLite takes up as it opens the copy) into new files, the database renamed into
// place last, then the old files removed. New files, not the old ones moved: another account that
// opened an old file before could go on locking that very file through its descriptor, which only
// a new file escapes; and a copy that read through SQLite would wait for those locks. A program of
// this account that still has the old database open (one of an earlier build, still running)
// would go on writing into the old files once they are removed, and lose those changes: while one
// does, the carry-over is refused, naming its process. A kill at any step leaves either the old
// database alone or the new one in place; the next process finishes the job, the removal of old
// files left behind included.
//
// No state; any thread. Failures throw std::runtime_error.

#include <filesystem>

namespace standins::databases {

// The database `file_name` ("registry.sqlite") of the root in force, ready for SQLite to open by
// the returned path: the folder made and judged, the file made (0600) when missing, narrowed when
// an older run left it open to others, carried over from the earlier layout when it is there.
std::filesystem::path prepare(const char* file_name);

}  // namespace standins::databases
