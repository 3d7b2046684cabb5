#include "plugin_installer/staging_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

struct Placed {
  std::string name;
  bool replaced;  // something stood at the name and is in "replaced"
};

// Renames the set-aside entry `name` back into the host folder, never over anything; false (and
// logged) when it stays where it is.
bool PutBack(const Folders& folders, const std::string& name) {
  const std::error_code error = rename_at(folders.replaced, name, folders.host, name, at_target::never_over,
                                          Shown(folders.replaced_path, name), Shown(folders.host_path, name));
  if (!error) return true;
  NORV_LOG_ERROR("StagingFolder: could not put %s back: %s\n", Shown(folders.host_path, name).string().c_str(),
                 error.message().c_str());
  return false;
}

// Takes the entries of `placed` out of the host folder again, last first, and puts back what they
// replaced; `keep` is set when a replaced entry stays in the staging folder.
void Undo(const Folders& folders, const std::vector<Placed>& placed, bool& keep) {
  for (auto entry = placed.rbegin(); entry != placed.rend(); ++entry) {
    const std::error_code error =
        rename_at(folders.host, entry->name, folders.copy, entry->name, at_target::never_over,
                  Shown(folders.host_path, entry->name), Shown(folders.copy_path, entry->name));
    if (error) {
      NORV_LOG_ERROR("StagingFolder: could not take %s out again: %s\n",
                     Shown(folders.host_path, entry->name).string().c_str(), error.message().c_str());
      keep = keep || entry->replaced;
    } else if (entry->replaced && !PutBack(folders, entry->name)) {
      keep = true;
    }
  }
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
  unique_fd file(::openat(staging, kRecordDraftName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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

std::error_code Place(const Folders& folders, const std::vector<std::string>& names, bool& keep) {
  std::error_code error;
  std::vector<Placed> placed;
  for (const std::string& name : names) {
    const bool waiting = Present(folders.copy, name, error);
    if (error) break;
    bool set_aside = Present(folders.replaced, name, error);
    if (error) break;
    if (!waiting) {  // moved in by an earlier run of this commit
      placed.push_back({name, set_aside});
      continue;
    }
    const bool occupied = Present(folders.host, name, error);
    if (error) break;
    if (occupied) {
      // An entry set aside by an earlier run is never set aside over: it would be lost.
      error = set_aside ? std::make_error_code(std::errc::file_exists)
                        : rename_at(folders.host, name, folders.replaced, name, at_target::never_over,
                                    Shown(folders.host_path, name), Shown(folders.replaced_path, name));
      if (error) break;
      set_aside = true;
    }
    error = rename_at(folders.copy, name, folders.host, name, at_target::never_over,
                      Shown(folders.copy_path, name), Shown(folders.host_path, name));
    if (!error) {
      placed.push_back({name, set_aside});
      continue;
    }
    if (set_aside && !PutBack(folders, name)) keep = true;
    break;
  }
  if (!error) error = norv::filesystem::sync_to_disk(folders.host, folders.host_path);
  if (error) Undo(folders, placed, keep);
  return error;
}

std::error_code Remove(int host, const std::string& name, int staging, const path& shown, bool committed) {
  std::error_code error;
  if (committed) {
    norv::filesystem::remove_all_at(staging, kReplacedName, Shown(shown, kReplacedName), error);
  } else if (::unlinkat(staging, kRecordName, 0) != 0 && errno != ENOENT) {
    error = norv::filesystem::last_errno();
  }
  if (!error) norv::filesystem::remove_contents_at(staging, shown, error);
  // Only an empty folder goes: whatever took the name meanwhile stays.
  if (!error && ::unlinkat(host, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    error = norv::filesystem::last_errno();
  return error;
}

}  // namespace copy_into_place::staging
