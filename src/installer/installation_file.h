#pragma once
// "installation.json", the record of everything the installer put on the machine: the one writer
// and reader of its format.
//
// The file is the record's JSON form (lowerCamelCase names, every scalar at its default printed,
// empty lists "[]", the map "extensions" "{}", an unset sub-record left out, enum names) with the
// members of every object in byte order of their names, indented by two blanks, UTF-8 written as
// it is, no byte-order mark and no final line break. Reading also takes the schema's own names,
// enum numbers, any member order and members the record does not know (dropped at the next save).
//
// A save replaces the file in one step (a flushed temporary file in the same folder, renamed over
// it), so a crash or a full volume leaves the old or the new record, never a torn one. A load that
// meets a damaged file keeps its bytes beside it as "installation.json.damaged" before the empty
// record it returns can be saved over them; only a missing file is a first install.
//
// No lock: the installer calls both under its own lock. Any thread.

#include <string>

#include "norv/common_protocol/installer.pb.h"

namespace norv::installer {

// Writes `record` to `path`; a failed write is logged (naming the path) and the file keeps its old
// bytes. Throws when the record has no JSON form (a text field that is not valid UTF-8).
void save_installation(const norv::protocol::installer::Installation& record, const std::string& path);

// The record in `path`: empty when the file is missing or empty; empty, with a warning (not JSON,
// invalid UTF-8, nested deeper than 64 levels, a number beyond a double's range) or an error (JSON
// that does not fit the record), when it is damaged. A file that is there but cannot be read (an
// I/O error, a folder in its place, no descriptor left) logs an error and throws
// std::runtime_error, so that the caller fails instead of saving an empty record over it.
norv::protocol::installer::Installation load_installation(const std::string& path);

// Where a damaged record file's bytes are kept: `path` with ".damaged" appended.
std::string damaged_installation_path(const std::string& path);

}  // namespace norv::installer
