#pragma once
// The xlog log file: one open file per process (or none), written line by line under the file
// mutex by the log thread (or, after the log buffer's shutdown, by the logging thread).
//
// The default file lies in "<temporary folder>/xlog_norrvale/", a folder that must be a real
// folder owned by the current user; it is created (and kept) owner-only, because running as an
// administrator the shared temporary folder would let another user plant a link or the folder
// itself. Log files are created exclusively, owner-only and without following links, and the
// purge of old files deletes only regular files of the current user. The state lives until
// process exit and is never destroyed. Any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace xlog {

// "<temporary folder>/xlog_norrvale/", created owner-only when missing; nothing when the
// temporary folder cannot be read or the folder is a link, not a folder, or someone else's.
std::optional<std::string> log_folder();

// Opens the log file: `path`, or when null a new "xlog_<start>_<pid>_<name>_xlog.dblog" in the
// log folder. Writes the header block (xlog_info) and "logfile=<path>".
void open_logfile(const char* path);

// The header block: separator, time, process name and settings, executable, start, tags.
void xlog_info();

// Writes one record ("-tag-", 0, function, 0, message, 0) as one file line per message line.
void output_to_file(std::uint64_t steady_us, std::uint64_t wall_us, std::uint32_t thread_id,
                    std::uint32_t level, const char* record);
void flush_logfile(const char* caller);

// Closes and forgets the file after a failed `what` in `where`, and logs why.
void LogFpErrorAndClose(const char* what, const char* where);

namespace XLogPlatformSpecific {
// Deletes this program's xlog files in the log folder that are 7 or more days older than the
// newest of them.
void purgeOldLogFiles(const char* process_short_name, const char* name_space);
}  // namespace XLogPlatformSpecific

// The open file's path ("" when none) and, for tests, closing it without a message.
std::string logfile_path();
void close_logfile();

}  // namespace xlog
