#include "plugin_installer/staging_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <set>
#include <string_view>

#include "foundation/filesystem/durable_write.h"
#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/folder_relative.h"
#include "foundation/filesystem/unique_fd.h"
#include "logging/log.h"
#include "platform_security/root_only_objects.h"
#include "standins/file_bytes.h"

namespace copy_into_place::staging {
namespace {

using norv::filesystem::at_target;
using norv::filesystem::path;
using norv::filesystem::rename_at;
using norv::filesystem::unique_fd;
namespace root_only = norv::util::platform::root_only;

// A payload has a handful of entries; a record beyond this size is not one this program wrote.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

path Shown(const path& folder, const std::string& name) { return folder / path(std::filesystem::path(name)); }

// Whether anything, a link included (never followed), stands at `name` in `folder`; false with
// `error` set when that cannot be told.
bool Present(int folder, const std::string& name, std::error_code& error) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT) error = norv::filesystem::last_errno();
  return false;
}

// A single entry name: not empty, no separator, not "." or "..".
bool IsSingleName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Renames the set-aside entry `name` back into the host folder, never over anything; false (and
// logged) when it stays where it is.
bool PutBack(const Folders& folders, const std::string& name) {
  const std::error_code error = rename_at(folders.replaced, name, folders.host, name, at_target::never_over,
                                          Shown(folders.replaced_path, name), Shown(folders.host_path, name));
  if (!error) return true;
  NORV_LOG_ERROR("StagingFolder: could not put %s back: %s\n",
                 Shown(folders.host_path, name).string().c_str(), error.message().c_str());
  return false;
}

// The names set aside in "replaced"; false (and logged) when they cannot be listed.
bool NamesSetAside(const Folders& folders, std::vector<std::string>& names) {
  std::error_code error;
  names = norv::filesystem::names_at(folders.replaced, error);
  if (!error) return true;
  NORV_LOG_ERROR("StagingFolder: could not list %s: %s\n", folders.replaced_path.string().c_str(),
                 error.message().c_str());
  return false;
}

// Whether the commit can be rolled back whole: every entry set aside can go back to its name,
// which is free or held by an entry of this commit (`placed`, taken out first). Logs why not.
bool CanRollBack(const Folders& folders, const std::set<std::string>& placed) {
  std::vector<std::string> set_aside;
  if (!NamesSetAside(folders, set_aside)) return false;
  for (const std::string& name : set_aside) {
    if (placed.count(name) != 0) continue;
    std::error_code error;
    if (!Present(folders.host, name, error) && !error) continue;
    NORV_LOG_ERROR("StagingFolder: %s cannot be put back: %s\n",
                   Shown(folders.host_path, name).string().c_str(),
                   error ? error.message().c_str() : "another entry has taken its name");
    return false;
  }
  return true;
}

// Takes the entries of `placed` out of the host folder again, last first, and puts back everything
// set aside. Whether the host folder holds what it held before the commit, with nothing left set
// aside; an entry that cannot be taken out stays, and so must the record that names it.
bool RollBack(const Folders& folders, const std::vector<std::string>& placed) {
  bool whole = true;
  for (auto name = placed.rbegin(); name != placed.rend(); ++name) {
    const std::error_code error = rename_at(folders.host, *name, folders.copy, *name, at_target::never_over,
                                            Shown(folders.host_path, *name), Shown(folders.copy_path, *name));
    if (!error) continue;
    NORV_LOG_ERROR("StagingFolder: could not take %s out again: %s\n",
                   Shown(folders.host_path, *name).string().c_str(), error.message().c_str());
    whole = false;
  }
  std::vector<std::string> set_aside;
  if (!NamesSetAside(folders, set_aside)) return false;
  for (const std::string& name : set_aside) whole = PutBack(folders, name) && whole;
  return whole;
}

}  // namespace

std::error_code WriteRecord(int staging, const path& staging_path, const std::vector<std::string>& names) {
  std::string record;
  for (const std::string& name : names) {
    record += name;
    record += '\0';  // a name holds anything but "/" and NUL
  }
  const path draft = Shown(staging_path, kRecordDraftName);
  ::unlinkat(staging, kRecordDraftName, 0);  // a draft of a run killed while writing it
  unique_fd file(
      ::openat(staging, kRecordDraftName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return norv::filesystem::last_errno();
  if (!norv::filesystem::write_all(file.get(), record)) return norv::filesystem::last_errno();
  if (std::error_code error = norv::filesystem::sync_to_disk(file.get(), draft)) return error;
  if (!file.close()) return norv::filesystem::last_errno();
  if (std::error_code error = rename_at(staging, kRecordDraftName, staging, kRecordName, at_target::replace,
                                        draft, Shown(staging_path, kRecordName)))
    return error;
  return norv::filesystem::sync_to_disk(staging, staging_path);
}

std::optional<std::vector<std::string>> ReadRecord(int staging, const path& staging_path,
                                                   std::error_code& error) {
  error.clear();
  const unique_fd file(::openat(staging, kRecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    if (errno != ENOENT) error = norv::filesystem::last_errno();
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    error = norv::filesystem::last_errno();
    return std::nullopt;
  }
  if (const char* objection = root_only::objection(info, root_only::object_kind::file)) {
    NORV_LOG_WARN("StagingFolder: the commit record in %s is not this program's: %s\n",
                  staging_path.string().c_str(), objection);
    error = std::make_error_code(std::errc::permission_denied);
    return std::nullopt;
  }
  std::string record;
  if (!standins::read_descriptor_bytes(file.get(), kMaxRecordBytes, record)) {
    error = norv::filesystem::last_errno();
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < record.size()) {
    const std::size_t end = record.find('\0', start);
    if (end == std::string::npos || !IsSingleName(std::string_view(record).substr(start, end - start))) {
      error = std::make_error_code(std::errc::illegal_byte_sequence);
      return std::nullopt;
    }
    names.emplace_back(record, start, end - start);
    start = end + 1;
  }
  return names;
}

std::error_code Place(const Folders& folders, const std::vector<std::string>& names, Outcome& outcome,
                      bool* set_aside_failed) {
  std::error_code error;
  std::vector<std::string> waiting;
  for (const std::string& name : names) {
    if (folders.copy >= 0 && Present(folders.copy, name, error)) waiting.push_back(name);
    if (error) {
      NORV_LOG_ERROR("StagingFolder: could not look into %s: %s\n", folders.copy_path.string().c_str(),
                     error.message().c_str());
      outcome = Outcome::kStuck;
      return error;
    }
  }
  if (waiting.empty()) {  // the commit went through: it is only finished
    error = norv::filesystem::sync_to_disk(folders.host, folders.host_path);
    outcome = error ? Outcome::kStuck : Outcome::kPlaced;
    return error;
  }
  if (folders.replaced < 0) {  // made before the record: not this program's commit
    NORV_LOG_ERROR("StagingFolder: %s is gone while entries of the commit wait\n",
                   folders.replaced_path.string().c_str());
    outcome = Outcome::kStuck;
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }

  std::vector<std::string> placed;  // in the host folder: moved by the earlier run, then by this one
  for (const std::string& name : names)
    if (std::find(waiting.begin(), waiting.end(), name) == waiting.end()) placed.push_back(name);
  for (const std::string& name : waiting) {
    const bool set_aside = Present(folders.replaced, name, error);
    if (error) break;
    const bool occupied = Present(folders.host, name, error);
    if (error) break;
    if (occupied) {
      // An entry set aside by an earlier run is never set aside over: it would be lost.
      error = set_aside ? std::make_error_code(std::errc::file_exists)
                        : rename_at(folders.host, name, folders.replaced, name, at_target::never_over,
                                    Shown(folders.host_path, name), Shown(folders.replaced_path, name));
      if (error) {
        if (set_aside_failed != nullptr) *set_aside_failed = true;
        break;
      }
    }
    error = rename_at(folders.copy, name, folders.host, name, at_target::never_over,
                      Shown(folders.copy_path, name), Shown(folders.host_path, name));
    if (error) break;
    placed.push_back(name);
  }
  if (!error) error = norv::filesystem::sync_to_disk(folders.host, folders.host_path);
  if (!error) {
    outcome = Outcome::kPlaced;
    return error;
  }
  const bool rolled_back =
      CanRollBack(folders, std::set<std::string>(placed.begin(), placed.end())) && RollBack(folders, placed);
  outcome = rolled_back ? Outcome::kRolledBack : Outcome::kStuck;
  return error;
}

std::error_code Remove(int host, const std::string& name, int staging, const path& shown, bool committed) {
  std::error_code error;
  if (committed) {
    // Nothing waits in the copy folder, and what was set aside goes before the record.
    for (const char* folder : {kCopyName, kReplacedName}) {
      norv::filesystem::remove_all_at(staging, folder, Shown(shown, folder), error);
      if (error) break;
    }
  }
  if (!error && ::unlinkat(staging, kRecordName, 0) != 0 && errno != ENOENT)
    error = norv::filesystem::last_errno();
  if (!error) norv::filesystem::remove_contents_at(staging, shown, error);
  // Only an empty folder goes: whatever took the name meanwhile stays. A removal that fails here
  // leaves the folder empty, which the next clean-up removes.
  if (!error) error = norv::filesystem::remove_at(host, name, shown);
  return error;
}

}  // namespace copy_into_place::staging
