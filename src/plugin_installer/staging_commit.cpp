#include "plugin_installer/staging_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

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
using norv::filesystem::exchange_at;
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

// Separates an entry's name from its identity in the record.
constexpr char kIdentitySeparator = '/';

// One entry of the record, "name" or "name/identity"; nothing when it is neither.
std::optional<Entry> ParseEntry(std::string_view item) {
  const std::size_t separator = item.find(kIdentitySeparator);
  const std::string_view name = item.substr(0, separator);
  if (!IsSingleName(name)) return std::nullopt;
  Entry entry{std::string(name), std::nullopt};
  if (separator == std::string_view::npos) return entry;  // an earlier version's record
  const std::string_view digits = item.substr(separator + 1);
  ino_t identity = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), identity);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  entry.incoming = identity;
  return entry;
}

// Where an entry of the commit stands, as the disk tells (staging_commit.h).
enum class Stage {
  kWaiting,    // the incoming entry is in "copy"
  kExchanged,  // what stood at the name is in "copy", the incoming entry at the name
  kPlaced,     // nothing of it is in "copy" (or "copy" is gone)
};

// The stage of `entry`; `error` set when it cannot be told.
Stage StageOf(const Folders& folders, const Entry& entry, std::error_code& error) {
  if (folders.copy < 0) return Stage::kPlaced;
  struct stat info {};
  if (::fstatat(folders.copy, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) error = norv::filesystem::last_errno();
    return Stage::kPlaced;
  }
  return entry.incoming && info.st_ino != *entry.incoming ? Stage::kExchanged : Stage::kWaiting;
}

// Exchanges the entry `name` of the copy folder with what stands at its name.
std::error_code Exchange(const Folders& folders, const std::string& name) {
  return exchange_at(folders.copy, name, folders.host, name, Shown(folders.copy_path, name),
                     Shown(folders.host_path, name));
}

// Renames `name` from one folder of the commit to another, never over anything.
std::error_code Move(int from, const path& from_path, int to, const path& to_path, const std::string& name) {
  return rename_at(from, name, to, name, at_target::never_over, Shown(from_path, name), Shown(to_path, name));
}

// Moves `entry`, which is not placed yet (at `stage`), to its name, as Place says. `at_name` is set
// once the incoming entry stands there, `taking_name` when the exchange with, or the setting aside
// of, what stood there failed. `can_exchange` is cleared once the file system says it cannot.
std::error_code MoveIn(const Folders& folders, const Entry& entry, Stage stage, bool& can_exchange,
                       bool& at_name, bool& taking_name) {
  const std::string& name = entry.name;
  std::error_code error;
  if (stage == Stage::kWaiting) {
    const bool set_aside = Present(folders.replaced, name, error);
    if (error) return error;
    const bool occupied = Present(folders.host, name, error);
    if (error) return error;
    if (occupied && set_aside) {
      // An entry set aside by an earlier run is never set aside over, nor exchanged away: it would
      // be lost.
      NORV_LOG_ERROR("StagingFolder: %s was set aside, and something else has taken its name\n",
                     Shown(folders.host_path, name).string().c_str());
      taking_name = true;
      return std::make_error_code(std::errc::file_exists);
    }
    if (occupied && entry.incoming && can_exchange) {
      error = Exchange(folders, name);
      if (!error) {
        stage = Stage::kExchanged;
      } else if (norv::filesystem::cannot_exchange(error)) {
        NORV_LOG_INFO(
            "StagingFolder: %s cannot exchange names in one step (%s): what stands at a name is set "
            "aside first\n",
            folders.host_path.string().c_str(), error.message().c_str());
        can_exchange = false;
        error.clear();
      } else {
        NORV_LOG_ERROR("StagingFolder: %s could not take the name of what stands there: %s\n",
                       Shown(folders.copy_path, name).string().c_str(), error.message().c_str());
        taking_name = true;
        return error;
      }
    }
    if (stage == Stage::kWaiting) {
      if (occupied &&
          (error = Move(folders.host, folders.host_path, folders.replaced, folders.replaced_path, name))) {
        taking_name = true;
        return error;
      }
      if ((error = Move(folders.copy, folders.copy_path, folders.host, folders.host_path, name)))
        return error;
      at_name = true;
      return error;
    }
  }
  // Exchanged: what stood at the name moves on from "copy" into "replaced".
  at_name = true;
  return Move(folders.copy, folders.copy_path, folders.replaced, folders.replaced_path, name);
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
// which is free or held by an entry of this commit (`in`, taken out first). Logs why not.
bool CanRollBack(const Folders& folders, const std::set<std::string>& in) {
  std::vector<std::string> set_aside;
  if (!NamesSetAside(folders, set_aside)) return false;
  for (const std::string& name : set_aside) {
    if (in.count(name) != 0) continue;
    std::error_code error;
    if (!Present(folders.host, name, error) && !error) continue;
    NORV_LOG_ERROR("StagingFolder: %s cannot be put back: %s\n",
                   Shown(folders.host_path, name).string().c_str(),
                   error ? error.message().c_str() : "another entry has taken its name");
    return false;
  }
  return true;
}

// Takes the incoming `entry` away from its name, back into "copy". What it replaced goes back to the
// name in the same step where it can: from "replaced" into "copy" beside it, and the two exchange
// names. Otherwise the incoming entry moves back alone, and what it replaced stays in "replaced"
// for RollBack to put back. Whether the incoming entry left its name.
bool TakeOut(const Folders& folders, const Entry& entry, bool can_exchange) {
  const std::string& name = entry.name;
  std::error_code error;
  Stage stage = StageOf(folders, entry, error);
  if (error) {
    NORV_LOG_ERROR("StagingFolder: could not look into %s: %s\n", folders.copy_path.string().c_str(),
                   error.message().c_str());
    return false;
  }
  if (stage == Stage::kWaiting) return true;
  if (stage == Stage::kPlaced && entry.incoming && can_exchange && Present(folders.replaced, name, error) &&
      !Move(folders.replaced, folders.replaced_path, folders.copy, folders.copy_path, name))
    stage = Stage::kExchanged;
  if (stage == Stage::kExchanged) {
    if (!(error = Exchange(folders, name))) return true;
    // A file system that cannot exchange (an earlier run placed the entry without it) is no
    // failure: the steps without the exchange follow.
    if (!norv::filesystem::cannot_exchange(error))
      NORV_LOG_ERROR("StagingFolder: could not exchange %s back: %s\n",
                     Shown(folders.host_path, name).string().c_str(), error.message().c_str());
    if ((error = Move(folders.copy, folders.copy_path, folders.replaced, folders.replaced_path, name))) {
      NORV_LOG_ERROR("StagingFolder: could not set %s aside again: %s\n",
                     Shown(folders.copy_path, name).string().c_str(), error.message().c_str());
      return false;
    }
  }
  if (!(error = Move(folders.host, folders.host_path, folders.copy, folders.copy_path, name))) return true;
  NORV_LOG_ERROR("StagingFolder: could not take %s out again: %s\n",
                 Shown(folders.host_path, name).string().c_str(), error.message().c_str());
  return false;
}

// Takes the entries of `in` out of the host folder again, last first, and puts back everything
// still set aside. Whether the host folder holds what it held before the commit, with nothing left
// set aside; an entry that cannot be taken out stays, and so must the record that names it.
bool RollBack(const Folders& folders, const std::vector<const Entry*>& in, bool can_exchange) {
  bool whole = true;
  for (auto entry = in.rbegin(); entry != in.rend(); ++entry)
    whole = TakeOut(folders, **entry, can_exchange) && whole;
  std::vector<std::string> set_aside;
  if (!NamesSetAside(folders, set_aside)) return false;
  for (const std::string& name : set_aside) whole = PutBack(folders, name) && whole;
  return whole;
}

}  // namespace

std::vector<Entry> Identify(int copy, const std::vector<std::string>& names, std::error_code& error) {
  error.clear();
  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(copy, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      error = norv::filesystem::last_errno();
      return {};
    }
    entries.push_back({name, info.st_ino});
  }
  return entries;
}

std::error_code WriteRecord(int staging, const path& staging_path, const std::vector<Entry>& entries) {
  std::string record;
  for (const Entry& entry : entries) {
    record += entry.name;  // a name holds anything but "/" and NUL
    if (entry.incoming) {
      record += kIdentitySeparator;
      record += std::to_string(*entry.incoming);
    }
    record += '\0';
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

std::optional<std::vector<Entry>> ReadRecord(int staging, const path& staging_path, std::error_code& error) {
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
  std::vector<Entry> entries;
  std::size_t start = 0;
  while (start < record.size()) {
    const std::size_t end = record.find('\0', start);
    std::optional<Entry> entry;
    if (end != std::string::npos) entry = ParseEntry(std::string_view(record).substr(start, end - start));
    if (!entry) {
      error = std::make_error_code(std::errc::illegal_byte_sequence);
      return std::nullopt;
    }
    entries.push_back(std::move(*entry));
    start = end + 1;
  }
  return entries;
}

std::error_code Place(const Folders& folders, const std::vector<Entry>& entries, Outcome& outcome,
                      bool* set_aside_failed) {
  std::error_code error;
  std::vector<Stage> stages;
  stages.reserve(entries.size());
  bool through = true;
  for (const Entry& entry : entries) {
    stages.push_back(StageOf(folders, entry, error));
    if (error) {
      NORV_LOG_ERROR("StagingFolder: could not look into %s: %s\n", folders.copy_path.string().c_str(),
                     error.message().c_str());
      outcome = Outcome::kStuck;
      return error;
    }
    through = through && stages.back() == Stage::kPlaced;
  }
  if (through) {  // the commit went through: it is only finished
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

  // The entries whose incoming entry stands at its name: placed by the earlier run, then moved by
  // this one.
  std::vector<const Entry*> in;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (stages[i] == Stage::kPlaced) in.push_back(&entries[i]);
  bool can_exchange = true;  // until the file system says otherwise
  for (std::size_t i = 0; i < entries.size() && !error; ++i) {
    if (stages[i] == Stage::kPlaced) continue;
    bool at_name = false;
    bool taking_name = false;
    error = MoveIn(folders, entries[i], stages[i], can_exchange, at_name, taking_name);
    if (at_name) in.push_back(&entries[i]);
    if (taking_name && set_aside_failed != nullptr) *set_aside_failed = true;
  }
  if (!error) error = norv::filesystem::sync_to_disk(folders.host, folders.host_path);
  if (!error) {
    outcome = Outcome::kPlaced;
    return error;
  }
  std::set<std::string> names_in;
  for (const Entry* entry : in) names_in.insert(entry->name);
  const bool rolled_back = CanRollBack(folders, names_in) && RollBack(folders, in, can_exchange);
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
