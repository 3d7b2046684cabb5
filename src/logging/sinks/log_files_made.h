#pragma once
// The log files that this process's file sinks made: each is recorded (device and inode) as the
// sink creates it, exclusively and never through a link. A sink opens again only a file recorded
// here (another set-up of the same log in the same process appends to it), never one that stands
// at its name for another reason: that file may be another account's, planted for the log to be
// written into and read. The installer's logger set-up asks it whether the file at the log's name
// is the one its set-up made.
//
// The record lasts as long as the process and is never released (a sink may log while static
// objects are destroyed at exit). Any thread.

#include <sys/stat.h>

namespace norv::logging {

// Records the file that `info` (from fstat of a file this process just made) describes.
void NoteLogFileMade(const struct stat& info);

// Whether `info` (from fstat or fstatat, never through a link) describes a file recorded by
// NoteLogFileMade that is still as it was made: a regular file of this account with no other name.
bool IsLogFileThisProcessMade(const struct stat& info);

}  // namespace norv::logging
