#pragma once
// The free file-system functions of norv::filesystem over norv::filesystem::path.
//
// Most operations come in two forms: the throwing form raises norv::filesystem::filesystem_error
// with the standard library's text (it names the operation, the system message and the paths);
// the error-code form clears the code first, reports a failure there and never throws. A missing
// object is no failure for exists, remove and the throwing queries. status, is_writable and the
// iterators' increment throw std::filesystem::filesystem_error itself.
//
// The functions keep no state; any thread may call them. Races between processes on the same
// files are the file system's.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "foundation/filesystem/file_status.h"
#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/path.h"

namespace norv::filesystem {

// Queries. Links are followed except by is_symlink and is_reparse_point.
bool exists(const path& p);
bool exists(const path& p, std::error_code& ec) noexcept;
bool is_directory(const path& p);
bool is_directory(const path& p, std::error_code& ec) noexcept;
bool is_regular_file(const path& p);
bool is_regular_file(const path& p, std::error_code& ec) noexcept;
bool is_symlink(const path& p);
bool is_symlink(const path& p, std::error_code& ec) noexcept;
bool is_empty(const path& p, std::error_code& ec) noexcept;
std::uint64_t file_size(const path& p);
// Bytes free for the caller on the volume of `p`; all ones on failure.
std::uint64_t available_space(const path& p, std::error_code& ec) noexcept;
std::chrono::system_clock::time_point last_write_time(const path& p);
void last_write_time(const path& p, std::chrono::system_clock::time_point time, std::error_code& ec) noexcept;
// A link (the platform's reparse point) reports `junction` with unknown permissions.
file_status status(const path& p);
// True for a symbolic link; no error is reported.
bool is_reparse_point(const path& p) noexcept;
// The owner-write bit of the object that `utf8_path` names (a missing object counts as writable).
bool is_writable(const std::string& utf8_path);

// Changes.
bool create_directories(const path& p);
bool create_directories(const path& p, std::error_code& ec) noexcept;
void remove(const path& p);
bool remove(const path& p, std::error_code& ec) noexcept;
// Removes a file, link or folder tree without following links (remove_all.cpp); returns the
// number of objects removed; the error-code form returns all ones on failure.
std::uint64_t remove_all(const path& p);
std::uint64_t remove_all(const path& p, std::error_code& ec) noexcept;
// Replaces an existing target file in one step.
void rename(const path& from, const path& to);
void rename(const path& from, const path& to, std::error_code& ec) noexcept;
// Only skip_existing, overwrite_existing and update_existing decide; by default an existing
// target is an error. Without overwrite_existing and update_existing the target appears whole or
// not at all (copy_whole_file.h).
void copy_file(const path& from, const path& to, copy_options options, std::error_code& ec) noexcept;
// copy_file without options (whole or not at all; an existing target is the file-exists error),
// the new file having the permission bits `mode` in place of the source's from the moment it
// appears under its name.
void copy_file_with_mode(const path& from, const path& to, perms mode, std::error_code& ec) noexcept;
// Copies a file or a folder tree; with `copy_symlinks` links are recreated, otherwise a link to a
// file is skipped. Every target gets its source's permissions; a file appears at its target whole
// or not at all (copy_whole_file.h), and an existing file is never replaced.
std::error_code copy(const path& from, const path& to, bool copy_symlinks);
// The target text is stored with separator runs collapsed.
void create_symlink(const path& target, const path& link, std::error_code& ec) noexcept;
path read_symlink(const path& link, std::error_code& ec);
void permissions(const path& p, perms bits, std::error_code& ec) noexcept;
void permissions(const path& p, perms bits, perm_options options, std::error_code& ec) noexcept;

// Forms of paths.
path canonical(const path& p);
path canonical(const path& p, std::error_code& ec);
path canonical(const path& p, const path& base);
path weakly_canonical(const path& p);
path absolute(const path& p, const path& base);
// The temporary folder, created when it is missing.
path temp_directory_path();

// Whole files. These report failure by their result only.
struct file_closer {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

unique_file open_file(const path& p, const std::string& mode);
// The whole file, or nullopt with errno set when it cannot be opened or read (EISDIR for a
// folder). The fault point "fs.read" (standins/faults.h) fails the read after the open.
std::optional<std::string> read_file(const path& p);
// Creates the parent folders, then writes every byte (binary).
bool write_file(const path& p, const std::string& bytes);
bool write_file(const path& p, std::istream& input);
// Every '%' of `model` becomes a random lower-case hexadecimal digit drawn from the operating
// system's random source; safe to call from several threads.
path unique_path(const std::string& model);

}  // namespace norv::filesystem
