// Descriptors on files and folders: records in .system/databases/security.sqlite and the modes they
// imply.

#include "win/security.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "private_database.h"
#include "security_descriptor.h"
#include "standins/system_root.h"
#include "standins/utf.h"
#include "standins/windows_error.h"
#include "win/files.h"
#include "win/last_error.h"

namespace standins::security {
namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 10000;
// Masks are kept as given, with generic rights never mapped to file rights, so each group tests
// both kinds of bit. GA stands in all three.
constexpr std::uint32_t kReadBits = 0x1 | 0x80000000 | 0x10000000;   // FILE_READ_DATA, GR, GA
constexpr std::uint32_t kWriteBits = 0x2 | 0x40000000 | 0x10000000;  // FILE_WRITE_DATA, GW, GA
constexpr std::uint32_t kExecuteBits = 0x20 | 0x20000000 | 0x10000000;  // FILE_EXECUTE, GX, GA
const char* const kEveryoneLike[] = {"S-1-1-0", "S-1-5-32-545", "S-1-5-11", "S-1-5-4"};

// The records database of the root, open for one operation.
class records {
 public:
  records() {
    const auto file = databases::prepare("security.sqlite");
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open the security records");
    // Set before the first statement, so that even CREATE TABLE waits up to 10 seconds for another
    // connection's lock instead of failing at once.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    exec("CREATE TABLE IF NOT EXISTS records(path TEXT PRIMARY KEY, owner TEXT, grp TEXT, dacl TEXT)");
  }
  ~records() { sqlite3_close(db_); }
  records(const records&) = delete;
  records& operator=(const records&) = delete;

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // The path is the primary key, so a second put for the same key replaces owner, group and DACL
  // together.
  void put(const std::string& key, const record& value) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO records(path, owner, grp, dacl) VALUES(?, ?, ?, ?)", -1,
                       &statement, nullptr);
    const std::string* texts[] = {&key, &value.owner, &value.group, &value.dacl};
    for (int i = 0; i < 4; ++i) sqlite3_bind_text(statement, i + 1, texts[i]->c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(statement);
    // Finalized before the result is checked: a throw must not leave an open statement, or
    // sqlite3_close in the destructor would refuse to close.
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  std::optional<record> get(const std::string& key) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "SELECT owner, grp, dacl FROM records WHERE path = ?", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<record> found;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const auto column = [&](int i) {
        const auto* text = sqlite3_column_text(statement, i);
        // The text belongs to the statement, so it is copied before the finalize below. NULL
        // becomes an empty string, which from_record takes as not set.
        return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
      };
      found = record{column(0), column(1), column(2)};
    }
    sqlite3_finalize(statement);
    return found;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The key of a path: relative to the root when inside it, else the whole normal path.
std::string key_of(const fs::path& path) {
  // Works on the path's text, so links are not resolved. With a root of /r, /r/a/../b gives "b"
  // and /r itself gives "."; /other/x comes out as ../other/x and therefore keeps its full path.
  const auto normal = fs::absolute(path).lexically_normal();
  const auto relative = normal.lexically_relative(root::path().lexically_normal());
  if (!relative.empty() && *relative.begin() != "..") return relative.string();
  return normal.string();
}

bool applies_to_object(const ace& entry) { return !(entry.flags & win::INHERIT_ONLY_ACE); }

// The mode the entries give an object.
mode_t mode_for(const std::vector<ace>& aces, bool folder) {
  // Collects the masks of the broad groups in kEveryoneLike; entries for other SIDs have no effect
  // on the mode and live on only in the record.
  std::uint32_t allowed = 0;
  std::uint32_t denied = 0;
  for (const auto& entry : aces) {
    if (!applies_to_object(entry)) continue;
    const std::string text = sid_text(entry.sid);
    if (std::find(std::begin(kEveryoneLike), std::end(kEveryoneLike), text) == std::end(kEveryoneLike)) continue;
    (entry.deny ? denied : allowed) |= entry.mask;
  }
  // One denied bit of a group removes that permission, wherever the deny stands in the list.
  // Allowing FA (0x1F01FF) and denying FW (0x120116) on a folder leaves read and execute, so the
  // result is 0755.
  const auto may = [&](std::uint32_t bits) { return (allowed & bits) && !(denied & bits); };
  mode_t others = 0;
  if (may(kReadBits)) others |= 04;
  if (may(kWriteBits)) others |= 02;
  if (folder && may(kExecuteBits)) others |= 01;
  // The owner keeps full access whatever the entries say, and group and others share one digit. FR
  // (0x120089) for S-1-1-0 on a file gives 04, hence 0644.
  return (folder ? 0700 : 0600) | (others << 3) | others;
}

// Sets the object's mode (files keep their own x bits) and, for a root process, uid 0 for an
// owner of SY or BA. Links are left alone.
void apply_mode(const fs::path& path, const descriptor& model) {
  struct stat info {};
  // lstat looks at the link itself; chmod below would follow it and change the target.
  if (lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
  const bool folder = S_ISDIR(info.st_mode);
  mode_t mode = info.st_mode & 07777;
  // Without a DACL the present mode is kept. With one the mode is built afresh and a file's x bits
  // are added back: a 0755 script whose DACL gives 0644 ends at 0755 again.
  if (model.dacl_present) {
    mode = mode_for(model.aces, folder);
    if (!folder) mode |= info.st_mode & 0111;
  }
  chmod(path.c_str(), mode);
  // Only a root process may give a file away; elsewhere the owner exists in the record alone. The
  // -1 leaves the group unchanged.
  if (geteuid() == 0 && model.owner) {
    const std::string owner = sid_text(*model.owner);
    if (owner == "S-1-5-18" || owner == "S-1-5-32-544") [[maybe_unused]] int ignored = lchown(path.c_str(), 0, -1);
  }
}

// The entries a child inherits from its parent's DACL, marked inherited.
std::vector<ace> inherited_by(const std::vector<ace>& parent, bool folder) {
  std::vector<ace> result;
  // Taken by value, because the flags are rewritten for the child and the parent's list must stay
  // as it is.
  for (auto entry : parent) {
    const bool inherits = folder ? (entry.flags & (win::CONTAINER_INHERIT_ACE | win::OBJECT_INHERIT_ACE))
                                 : (entry.flags & win::OBJECT_INHERIT_ACE);
    if (!inherits) continue;
    // An entry meant for files only passes through a folder without applying to it: OI on the
    // parent becomes OI, IO and ID on a subfolder, so files further down can still inherit it.
    if (folder && !(entry.flags & win::CONTAINER_INHERIT_ACE)) entry.flags |= win::INHERIT_ONLY_ACE;
    else entry.flags &= ~win::INHERIT_ONLY_ACE;
    // Inheritance ends here for files, which have no children, and for entries marked NP. An entry
    // with OI and CI reaches a file with ID alone.
    if (!folder || (entry.flags & win::NO_PROPAGATE_INHERIT_ACE))
      entry.flags &= ~(win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE | win::NO_PROPAGATE_INHERIT_ACE);
    entry.flags |= win::INHERITED_ACE;
    result.push_back(std::move(entry));
  }
  return result;
}

record to_record(const descriptor& model) {
  return {model.owner ? sid_text(*model.owner) : "", model.group ? sid_text(*model.group) : "", format_dacl(model)};
}

// The record's descriptor (no DACL for an empty one).
descriptor from_record(const record& value) {
  win::DWORD error = 0;
  // An empty text parses to a descriptor without a DACL, while "D:" parses to a DACL with no
  // entries. The two must stay apart, since apply_mode changes the mode only for the second.
  descriptor model = parse_sddl(value.dacl, error).value_or(descriptor{});
  win::DWORD ignored = 0;
  // The record holds the bare SID text, so the prefix is added to reuse parse_sddl. Text that does
  // not parse leaves the owner unset.
  if (!value.owner.empty()) model.owner = parse_sddl("O:" + value.owner, ignored).value_or(descriptor{}).owner;
  if (!value.group.empty()) model.group = parse_sddl("G:" + value.group, ignored).value_or(descriptor{}).group;
  return model;
}

std::optional<std::string> native_path(win::LPCWSTR name) {
  if (name == nullptr) return std::nullopt;
  auto text = utf::to_utf8(name);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Sets owner, group and DACL per `information` on `path`, and with `tree` below it.
win::DWORD set_security(win::LPCWSTR name, win::SECURITY_INFORMATION information, win::PSID owner, win::PSID group,
                        win::PACL dacl, bool tree) {
  const auto path = native_path(name);
  if (!path) return win::ERROR_INVALID_PARAMETER;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as existing.
  if (!fs::exists(fs::symlink_status(*path, ec))) return win::ERROR_FILE_NOT_FOUND;
  try {
    records store;
    // Starts from the path's own record or the closest one above it, so the parts that
    // `information` does not name keep the values already in force.
    descriptor top = from_record(nearest_record(*path).value_or(record{}));
    // A null pointer with its flag set clears the owner; without the flag the pointer is ignored.
    // The group works the same way.
    if (information & win::OWNER_SECURITY_INFORMATION) top.owner = owner ? std::optional(sid_from(owner)) : std::nullopt;
    if (information & win::GROUP_SECURITY_INFORMATION) top.group = group ? std::optional(sid_from(group)) : std::nullopt;
    if (information & win::DACL_SECURITY_INFORMATION) {
      // A null DACL is stored as no DACL, and apply_mode then leaves the mode as it is.
      top.dacl_present = dacl != nullptr;
      top.aces = acl_from_memory(dacl);
      top.dacl_protected = (information & win::PROTECTED_DACL_SECURITY_INFORMATION) != 0;
    }
    // Takes the write lock at the start, so the whole tree is recorded in one transaction. If
    // something throws before COMMIT, closing the connection in the destructor rolls the records
    // back.
    store.exec("BEGIN IMMEDIATE");
    store.put(key_of(*path), to_record(top));
    apply_mode(*path, top);
    if (tree && fs::is_directory(fs::symlink_status(*path, ec))) {
      // Children first, links never followed.
      std::function<void(const fs::path&, const descriptor&)> walk = [&](const fs::path& folder, const descriptor& above) {
        for (const auto& entry : fs::directory_iterator(folder)) {
          const bool is_folder = entry.is_directory() && !entry.is_symlink();
          // The child's former record is not consulted: owner and group are copied from above and
          // the entries are replaced by the inherited ones.
          descriptor child = above;
          child.dacl_protected = false;
          child.aces = inherited_by(above.aces, is_folder);
          store.put(key_of(entry.path()), to_record(child));
          apply_mode(entry.path(), child);
          // `child` is passed on instead of `top`, so flags such as NP take effect level by level.
          // A folder's mode from mode_for always includes 0700, so its owner can still list it
          // after the change.
          if (is_folder) walk(entry.path(), child);
        }
      };
      walk(*path, top);
    }
    store.exec("COMMIT");
    return win::ERROR_SUCCESS;
  } catch (const fs::filesystem_error& error) {
    // Errors from listing folders keep their cause. This handler has to precede the next one,
    // because filesystem_error is itself a std::exception.
    return standins::windows_error_from_errno(error.code().value());
  } catch (const std::exception&) {
    return win::ERROR_ACCESS_DENIED;
  }
}

}  // namespace

// Looks up the exact path only; nearest_record is the one that climbs.
std::optional<record> record_of(const std::string& path) {
  records store;
  return store.get(key_of(path));
}

std::optional<record> nearest_record(const std::string& path) {
  records store;
  // Tries the path itself first, then each parent over one connection. The lookup comes before the
  // stop test, so a record on the last folder still counts. "/" is its own parent, which ends the
  // climb outside the root.
  for (fs::path at = fs::absolute(path).lexically_normal();; at = at.parent_path()) {
    if (auto found = store.get(key_of(at))) return found;
    if (at == at.parent_path() || at == root::path()) return std::nullopt;
  }
}

}  // namespace standins::security

namespace win {

using namespace standins::security;

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                           PSECURITY_DESCRIPTOR* result, ULONG* size) noexcept {
  // A null text and one that cannot be converted both end as an empty optional and get the same
  // error.
  const auto utf8 = text ? standins::utf::to_utf8(text) : std::nullopt;
  if (!utf8 || revision != SDDL_REVISION_1 || result == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    DWORD error = 0;
    const auto model = parse_sddl(*utf8, error);
    if (!model) {
      // parse_sddl chooses the code: ERROR_NONE_MAPPED for an unknown two-letter trustee,
      // otherwise ERROR_INVALID_PARAMETER.
      SetLastError(error);
      return FALSE;
    }
    *result = to_memory(*model, size);
    return *result ? TRUE : FALSE;
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) noexcept {
  if (revision != SECURITY_DESCRIPTOR_REVISION || !initialize_absolute(descriptor)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

// Needs a descriptor prepared by InitializeSecurityDescriptor. The DACL pointer is stored, not
// copied, so the list must outlive the descriptor.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL /*defaulted*/) noexcept {
  if (!set_absolute_dacl(descriptor, present != FALSE, dacl)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

// Hands out a pointer into the descriptor, or the caller's own list for an absolute one. Nothing
// is allocated, so it must not be freed separately.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* dacl, BOOL* defaulted) noexcept {
  if (descriptor == nullptr || present == nullptr || dacl == nullptr || defaulted == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool has = false;
  *dacl = dacl_in(descriptor, &has);
  *present = has ? TRUE : FALSE;
  *defaulted = FALSE;
  return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* defaulted) noexcept {
  if (descriptor == nullptr || owner == nullptr || defaulted == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *owner = const_cast<std::uint8_t*>(owner_in(descriptor));
  *defaulted = FALSE;
  return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, BOOL* defaulted) noexcept {
  if (descriptor == nullptr || group == nullptr || defaulted == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *group = const_cast<std::uint8_t*>(group_in(descriptor));
  *defaulted = FALSE;
  return TRUE;
}

// The SID travels in the name field by a cast and TRUSTEE_IS_SID marks it as such;
// SetEntriesInAclW relies on that mark before reading it back. The SID is not copied.
void BuildTrusteeWithSidW(TRUSTEE_W* trustee, PSID sid) noexcept {
  if (trustee == nullptr) return;
  *trustee = {nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_UNKNOWN, static_cast<wchar_t*>(sid)};
}

DWORD SetEntriesInAclW(ULONG count, const EXPLICIT_ACCESS_W* entries, PACL old, PACL* result) noexcept {
  if (result == nullptr || (count > 0 && entries == nullptr)) return ERROR_INVALID_PARAMETER;
  try {
    // The old list is copied first and the new entries follow it; `old` itself is not changed. A
    // null `old` gives an empty start.
    std::vector<ace> aces = acl_from_memory(old);
    for (ULONG i = 0; i < count; ++i) {
      const auto& entry = entries[i];
      // Checked before the access mode, so even an entry marked NOT_USED_ACCESS needs a SID.
      // `result` is not written on this path.
      if (entry.Trustee.TrusteeForm != TRUSTEE_IS_SID || entry.Trustee.ptstrName == nullptr)
        return ERROR_INVALID_PARAMETER;
      if (entry.grfAccessMode == NOT_USED_ACCESS) continue;
      // 0x1F keeps the five inheritance bits of an ACE, from OI (0x1) to ID (0x10).
      aces.push_back({entry.grfAccessMode == DENY_ACCESS, static_cast<std::uint8_t>(entry.grfInheritance & 0x1F),
                      entry.grfAccessPermissions, sid_from(entry.Trustee.ptstrName)});
    }
    *result = acl_to_memory(aces);
    return *result ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD SetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID owner,
                            PSID group, PACL dacl, PACL /*sacl*/) noexcept {
  if (type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  return standins::security::set_security(name, information, owner, group, dacl, false);
}

// Differs from SetNamedSecurityInfoW only in passing `tree` as true, which rewrites the records
// and modes of everything below the path.
DWORD TreeResetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID owner,
                                  PSID group, PACL dacl, PACL /*sacl*/, BOOL /*keep_explicit*/,
                                  void* /*progress_function*/, PROG_INVOKE_SETTING /*invoke_setting*/,
                                  void* /*arguments*/) noexcept {
  if (type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  return standins::security::set_security(name, information, owner, group, dacl, true);
}

BOOL CreateDirectoryW(LPCWSTR path, const SECURITY_ATTRIBUTES* attributes) noexcept {
  const auto native = standins::security::native_path(path);
  if (!native) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Created closed to others, so nobody else can enter before the requested descriptor is applied.
  if (::mkdir(native->c_str(), 0700) != 0) {
    // Saved at once, as later calls may overwrite errno.
    const int err = errno;
    SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS : err == ENOENT ? ERROR_PATH_NOT_FOUND
                                                                      : standins::windows_error_from_errno(err));
    return FALSE;
  }
  // No record is written in this case, so nearest_record goes on to find the one above the new
  // folder.
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) {
    ::chmod(native->c_str(), 0755);  // default security: the folder inherits what is above it
    return TRUE;
  }
  const auto model = from_memory(attributes->lpSecurityDescriptor);
  if (!model) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool present = false;
  const PACL dacl = dacl_in(attributes->lpSecurityDescriptor, &present);
  // Owner and group are always named, so one missing from the descriptor is cleared and not taken
  // from a folder above.
  SECURITY_INFORMATION information = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
  // Without this flag set_security keeps the DACL of the nearest record.
  if (present) information |= DACL_SECURITY_INFORMATION;
  if (model->dacl_protected) information |= PROTECTED_DACL_SECURITY_INFORMATION;
  const DWORD error = standins::security::set_security(path, information, const_cast<std::uint8_t*>(owner_in(attributes->lpSecurityDescriptor)),
                                                       const_cast<std::uint8_t*>(group_in(attributes->lpSecurityDescriptor)), dacl, false);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
