/*
 * Implements the registry calls of the Windows API on top of Store. Open and create calls turn a
 * top key or handle plus a sub-key into an absolute KeyPath, settle the rights, find or make the
 * row and hand out a pointer to an OpenKey as the HKEY. Calls on values, key information,
 * enumeration and tree removal go through with_key, which checks handle, rights and row before it
 * runs their body. Changes to the data run inside store.write. Threads share the set of open
 * handles, guarded by g_handles_mutex. An error is both returned and set as the last error.
 */
#include "win/registry.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "registry_data.h"
#include "registry_names.h"
#include "registry_store.h"
#include "standins/faults.h"
#include "standins/identity.h"
#include "standins/utf.h"
#include "win/last_error.h"

namespace win {
namespace {

using standins::registry::Element;
using standins::registry::KeyId;
using standins::registry::Store;

constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
// One of these bits in a request is enough to make the open and create calls ask may_write, and to
// make with_key consult the fault point.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE | 0x00040000 | 0x00080000;
constexpr const char* kMachine = "HKEY_LOCAL_MACHINE";
constexpr const char* kUsers = "HKEY_USERS";

// An absolute key: a top key and the elements below it, after HKCR, HKCU and view mapping.
struct KeyPath {
  // The default matters: resolve leaves it in place for HKEY_LOCAL_MACHINE and for
  // HKEY_CLASSES_ROOT, which lives below the machine key.
  const char* top = kMachine;
  std::vector<Element> elements;
};

// What an open handle holds: the key's row (so a deleted key is noticed), its path for
// relative opens, and the rights it was opened with.
struct OpenKey {
  // Rows are looked up by this id, not by the path, so a handle whose key was deleted reports
  // ERROR_KEY_DELETED even if a new key has been made at the same path.
  KeyId id;
  KeyPath path;
  REGSAM access;
};

// Guards g_handles. Entries are added by register_handle and taken out by RegCloseKey.
std::mutex g_handles_mutex;
std::unordered_set<const OpenKey*> g_handles;

LONG registry_error(DWORD error) {
  SetLastError(error);
  return static_cast<LONG>(error);
}

LONG done(DWORD error) { return error == ERROR_SUCCESS ? ERROR_SUCCESS : registry_error(error); }

// Predefined keys are fixed values and not pointers to an OpenKey, so they have to be told apart
// before a key is looked up as a handle.
bool is_predefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
         key == HKEY_USERS;
}

// The cast pointer is only compared with the set and not followed, so a stale or made-up HKEY
// gives nullptr instead of a read of foreign memory. A pointer that is returned stays valid until
// RegCloseKey is called on it.
const OpenKey* find_handle(HKEY key) {
  std::lock_guard lock(g_handles_mutex);
  const auto* open = reinterpret_cast<const OpenKey*>(key);
  return g_handles.count(open) ? open : nullptr;
}

// The set does not own the object: it lives until RegCloseKey deletes it. The path should already
// be mapped to its view, as relative opens start from it.
HKEY register_handle(KeyId id, KeyPath path, REGSAM access) {
  auto* open = new OpenKey{id, std::move(path), access};
  std::lock_guard lock(g_handles_mutex);
  g_handles.insert(open);
  return reinterpret_cast<HKEY>(open);
}

// Keeps the spelling for display and for new keys, and the folded form for comparing and looking
// up.
Element element(const std::string& name) { return {name, standins::registry::fold_name(name)}; }

// The 32-bit view sees HKLM\SOFTWARE\X as HKLM\SOFTWARE\WOW6432Node\X.
void apply_view(KeyPath& path, REGSAM sam) {
  // With KEY_WOW64_32KEY, HKLM\SOFTWARE\Acme becomes HKLM\SOFTWARE\WOW6432Node\Acme. Keys outside
  // SOFTWARE are the same in both views.
  if (!(sam & KEY_WOW64_32KEY) || std::strcmp(path.top, kMachine) != 0) return;
  auto& e = path.elements;
  if (e.empty() || e[0].fold != "SOFTWARE") return;
  // A path that already names the node stays as it is. Without this, a relative open with the
  // flag, from a handle that is already in the 32-bit view, would insert the node twice.
  if (e.size() > 1 && e[1].fold == "WOW6432NODE") return;
  e.insert(e.begin() + 1, element("WOW6432Node"));
}

// Whether the "registry.write" fault point denies writes to the key, matched on its full path.
bool write_refused_by_fault(const KeyPath& path) {
  // The text holds the mapped path, for example HKEY_USERS\<sid>\Software for a key opened through
  // HKEY_CURRENT_USER, so a fault has to be set on that form.
  std::string text = path.top;
  for (const auto& e : path.elements) text.append("\\").append(e.name);
  return standins::faults::hit(standins::faults::registry_write, text).has_value();
}

// Writing is for elevated accounts, or for a user's own hive.
bool may_write(const KeyPath& path) {
  // Asked before the account is looked at, so that a fault also denies an elevated one.
  if (write_refused_by_fault(path)) return false;
  const auto account = standins::effective_account();
  if (account.elevated()) return true;
  // The first element must be the account's own sid. HKEY_USERS itself and other users' hives stay
  // closed, and an empty sid matches nothing.
  return std::strcmp(path.top, kUsers) == 0 && !path.elements.empty() && !account.sid.empty() &&
         path.elements[0].fold == standins::registry::fold_name(account.sid);
}

// The absolute path of `key` joined with `sub_key`; for a handle also the handle itself.
DWORD resolve(HKEY key, const wchar_t* sub_key, REGSAM sam, KeyPath& path, const OpenKey** handle = nullptr) {
  if (handle) *handle = nullptr;
  std::vector<Element> relative;
  // The sub-key is split before the key is looked at, so a malformed name is reported ahead of a
  // bad handle.
  if (const DWORD error = standins::registry::split_key_path(sub_key, relative)) return error;
  path = KeyPath{};
  // Nothing to set: the fresh KeyPath already starts at the machine key with no elements.
  if (key == HKEY_LOCAL_MACHINE) {
  } else if (key == HKEY_USERS) {
    path.top = kUsers;
  } else if (key == HKEY_CLASSES_ROOT) {
    path.elements = {element("SOFTWARE"), element("Classes")};
  } else if (key == HKEY_CURRENT_USER) {
    const auto sid = standins::effective_account().sid;
    if (sid.empty()) return ERROR_FILE_NOT_FOUND;
    path.top = kUsers;
    path.elements = {element(sid)};
  } else {
    const OpenKey* open = find_handle(key);
    if (!open) return ERROR_INVALID_HANDLE;
    // The row is checked as well as the handle, since the stored path alone would lead to a key
    // made later under the same name.
    if (!Store::current().key_exists(open->id)) return ERROR_KEY_DELETED;
    path = open->path;
    if (handle) *handle = open;
  }
  path.elements.insert(path.elements.end(), relative.begin(), relative.end());
  // Mapping has to wait for the joined path: SOFTWARE may come from the handle or from the
  // sub-key. HKEY_CLASSES_ROOT is mapped here too, to SOFTWARE\WOW6432Node\Classes.
  apply_view(path, sam);
  return ERROR_SUCCESS;
}

// The row of an existing key, or nothing. The current user's hive is made on first use.
std::optional<KeyId> find_key(Store& store, const KeyPath& path) {
  KeyId id = store.top_key(path.top);
  for (std::size_t i = 0; i < path.elements.size(); ++i) {
    auto next = store.child(id, path.elements[i].fold);
    // Only the first element below HKEY_USERS is made, and only when it is the current account's
    // sid. It happens on a plain lookup too and without asking may_write, so that an account can
    // read its hive before anything was written there.
    if (!next && i == 0 && std::strcmp(path.top, kUsers) == 0 &&
        path.elements[0].fold == standins::registry::fold_name(standins::effective_account().sid)) {
      store.write([&] { next = store.ensure_path(id, {path.elements[0]}); });
    }
    if (!next) return std::nullopt;
    id = *next;
  }
  return id;
}

// MAXIMUM_ALLOWED outweighs the other bits and never fails: it falls back to KEY_READ. Otherwise
// the view flags are dropped, as they are no rights. The handle therefore does not remember its
// view, and a later open from HKLM has to pass the flag again.
REGSAM granted_rights(const KeyPath& path, REGSAM sam) {
  if (sam & MAXIMUM_ALLOWED) return may_write(path) ? KEY_ALL_ACCESS : KEY_READ;
  return sam & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
}

// Runs `body` on the key a handle (or a predefined key) stands for, when the handle holds
// `needed`; predefined keys grant what the thread's account may do.
template <typename Body>
LONG with_key(HKEY key, REGSAM needed, Body body) {
  // Store failures arrive as exceptions. They are turned into an error code here because callers
  // of this API expect a LONG.
  try {
    auto& store = Store::current();
    if (is_predefined(key)) {
      KeyPath path;
      if (const DWORD error = resolve(key, nullptr, 0, path)) return registry_error(error);
      // A predefined key was never opened, so there are no stored rights to compare and the
      // account is asked on each call.
      if ((needed & kWriteRights) && !may_write(path)) return registry_error(ERROR_ACCESS_DENIED);
      const auto id = find_key(store, path);
      if (!id) return registry_error(ERROR_FILE_NOT_FOUND);
      return done(body(store, *id));
    }
    const OpenKey* open = find_handle(key);
    if (!open) return registry_error(ERROR_INVALID_HANDLE);
    // Every needed bit must be held: a handle opened with KEY_SET_VALUE alone is refused by
    // RegDeleteTreeW, which also needs DELETE.
    if ((open->access & needed) != needed) return registry_error(ERROR_ACCESS_DENIED);
    // The account's rights were settled when the key was opened and are not asked again. The fault
    // point is, so a fault set after the open still takes effect.
    if ((needed & kWriteRights) && write_refused_by_fault(open->path))
      return registry_error(ERROR_ACCESS_DENIED);
    if (!store.key_exists(open->id)) return registry_error(ERROR_KEY_DELETED);
    return done(body(store, open->id));
  } catch (const std::exception&) {
    return registry_error(ERROR_REGISTRY_IO_FAILED);
  }
}

bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Maps a stored type to its RRF_RT_ flag. Types without one give 0, so RegGetValueW returns them
// only when the caller passes the whole RRF_RT_ANY mask.
DWORD type_restriction_bit(DWORD type) {
  switch (type) {
    case REG_NONE:
      return RRF_RT_REG_NONE;
    case REG_SZ:
      return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
      return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
      return RRF_RT_REG_BINARY;
    case REG_DWORD:
      return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
      return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
      return RRF_RT_REG_QWORD;
    default:
      return 0;
  }
}

// The size protocol of RegQueryValueExW: with no buffer, report the size needed; with a buffer
// too small, report the size and ERROR_MORE_DATA; else `write` fills the buffer.
template <typename Write>
DWORD copy_out_sized(DWORD needed, bool has_buffer, DWORD* size, Write write) {
  if (!has_buffer) {
    if (size) *size = needed;
    return ERROR_SUCCESS;
  }
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  // The capacity must be read before the size is overwritten. With 10 bytes needed and a capacity
  // of 8, the caller finds 10 in the size, gets ERROR_MORE_DATA and keeps an untouched buffer.
  const DWORD capacity = *size;
  *size = needed;
  if (capacity < needed) return ERROR_MORE_DATA;
  write();
  return ERROR_SUCCESS;
}

// Copies `bytes` out as they are.
DWORD copy_out(const std::string& bytes, BYTE* data, DWORD* size) {
  const auto needed = static_cast<DWORD>(bytes.size());
  return copy_out_sized(needed, data != nullptr, size, [&] {
    if (needed) std::memcpy(data, bytes.data(), needed);
  });
}

// As copy_out, with the bytes decoded as UTF-16LE into wide characters; sizes in UTF-16 bytes.
DWORD copy_out_wide(const std::string& bytes, wchar_t* data, DWORD* size) {
  // Rounds an odd byte count up to whole UTF-16 units: 5 bytes need 6, while 6 stay 6.
  const auto needed = static_cast<DWORD>((bytes.size() + 1) & ~std::size_t{1});
  return copy_out_sized(needed, data != nullptr, size, [&] { standins::registry::decode_into(bytes, data); });
}

// Shared by the query calls, which differ only in `copy`. The lookup uses the folded name, and a
// missing value gives ERROR_FILE_NOT_FOUND.
DWORD query_value(HKEY key, const wchar_t* name, DWORD* type,
                  const std::function<DWORD(const std::string&)>& copy) {
  const auto value_name = standins::registry::value_name(name);
  if (!value_name) return static_cast<DWORD>(registry_error(ERROR_INVALID_PARAMETER));
  return static_cast<DWORD>(with_key(key, KEY_QUERY_VALUE, [&](Store& store, KeyId id) -> DWORD {
    const auto value = store.value(id, value_name->fold);
    if (!value) return ERROR_FILE_NOT_FOUND;
    // Set before copying, so the caller learns the type even when the buffer turns out too small.
    if (type) *type = value->type;
    return copy(value->data);
  }));
}

LONG set_value_bytes(HKEY key, const wchar_t* name, DWORD type, std::string bytes) {
  const auto value_name = standins::registry::value_name(name);
  if (!value_name) return registry_error(ERROR_INVALID_PARAMETER);
  return with_key(key, KEY_SET_VALUE, [&](Store& store, KeyId id) -> DWORD {
    DWORD result = ERROR_SUCCESS;
    store.write([&] {
      // with_key looked at the row before the transaction began, so it is checked again here;
      // otherwise a value could be put on a key deleted in between. The outcome leaves the
      // callback through `result`.
      if (!store.key_exists(id)) {
        result = ERROR_KEY_DELETED;
        return;
      }
      store.put_value(id, value_name->name, value_name->fold, type, bytes);
    });
    return result;
  });
}

// Copies a name into a caller's buffer of `*size` characters (with the NUL).
DWORD copy_name(const std::string& utf8, wchar_t* buffer, DWORD* size) {
  if (buffer == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  const auto wide = standins::utf::to_wide(utf8).value_or(std::wstring());
  // The NUL needs room as well: "Acme" is 4 units and needs a size of at least 5. When it does not
  // fit, the size is left as the caller set it.
  if (standins::utf::utf16_units(wide) + 1 > *size) return ERROR_MORE_DATA;
  std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  *size = static_cast<DWORD>(wide.size());
  // On success the size holds the length without the NUL, so it is smaller than the size that was
  // needed.
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD /*options*/, REGSAM sam, HKEY* result) {
  // Checked first because the result is cleared next; from then on a failed open leaves a null
  // handle behind.
  if (result == nullptr) return registry_error(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  try {
    KeyPath path;
    if (const DWORD error = resolve(key, sub_key, sam, path)) return registry_error(error);
    const REGSAM access = granted_rights(path, sam);
    // Comes before the lookup, so a request for write rights that the account lacks gives
    // ERROR_ACCESS_DENIED even when the key does not exist.
    if ((access & kWriteRights) && !may_write(path)) return registry_error(ERROR_ACCESS_DENIED);
    const auto id = find_key(Store::current(), path);
    if (!id) return registry_error(ERROR_FILE_NOT_FOUND);
    *result = register_handle(*id, std::move(path), access);
    return ERROR_SUCCESS;
  } catch (const std::exception&) {
    return registry_error(ERROR_REGISTRY_IO_FAILED);
  }
}

// Asking for MAXIMUM_ALLOWED lets an account without write access still open the key, with a
// handle that can only read.
LONG RegOpenKeyW(HKEY key, LPCWSTR sub_key, HKEY* result) {
  return RegOpenKeyExW(key, sub_key, 0, MAXIMUM_ALLOWED, result);
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD /*reserved*/, LPWSTR /*key_class*/, DWORD /*options*/,
                     REGSAM sam, const void* /*security*/, HKEY* result, DWORD* disposition) {
  if (result == nullptr) return registry_error(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  try {
    KeyPath path;
    const OpenKey* parent = nullptr;
    // `parent` stays null for a predefined key. For a handle it is needed below to check its
    // rights and whether its key still exists.
    if (const DWORD error = resolve(key, sub_key, sam, path, &parent)) return registry_error(error);
    const REGSAM access = granted_rights(path, sam);
    if ((access & kWriteRights) && !may_write(path)) return registry_error(ERROR_ACCESS_DENIED);
    auto& store = Store::current();
    // An existing key is opened with the rights asked for; making one needs write access.
    auto id = find_key(store, path);
    bool created = false;
    if (!id) {
      // Asked even when `sam` holds only read rights, because making a key is itself a write. A
      // parent handle must also have been opened with KEY_CREATE_SUB_KEY.
      if (!may_write(path) || (parent && !(parent->access & KEY_CREATE_SUB_KEY)))
        return registry_error(ERROR_ACCESS_DENIED);
      bool parent_deleted = false;
      store.write([&] {
        // Checked again inside the transaction: another process may have deleted it meanwhile.
        parent_deleted = parent && !store.key_exists(parent->id);
        // The path is laid from the top key down, so without the check above a deleted parent
        // would be made anew along with its child.
        if (!parent_deleted) id = store.ensure_path(store.top_key(path.top), path.elements, &created);
      });
      if (parent_deleted) return registry_error(ERROR_KEY_DELETED);
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = register_handle(*id, std::move(path), access);
    return ERROR_SUCCESS;
  } catch (const std::exception&) {
    return registry_error(ERROR_REGISTRY_IO_FAILED);
  }
}

// An existing key that the account may not write is still opened, for reading; a missing one is
// refused.
LONG RegCreateKeyW(HKEY key, LPCWSTR sub_key, HKEY* result) {
  return RegCreateKeyExW(key, sub_key, 0, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, nullptr, result,
                         nullptr);
}

LONG RegCloseKey(HKEY key) {
  if (is_predefined(key)) return ERROR_SUCCESS;
  const OpenKey* open = nullptr;
  {
    std::lock_guard lock(g_handles_mutex);
    open = reinterpret_cast<const OpenKey*>(key);
    // Erasing under the lock lets just one of two closes of the same handle succeed. The other
    // gets ERROR_INVALID_HANDLE and does not reach the delete.
    if (!g_handles.erase(open)) return registry_error(ERROR_INVALID_HANDLE);
  }
  delete open;
  return ERROR_SUCCESS;
}

// This overload hands out the stored bytes unchanged; the type of the data pointer selects between
// it and the decoding one below.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* size) {
  return static_cast<LONG>(
      query_value(key, name, type, [&](const std::string& bytes) { return copy_out(bytes, data, size); }));
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* /*reserved*/, DWORD* type, wchar_t* data, DWORD* size) {
  return static_cast<LONG>(query_value(
      key, name, type, [&](const std::string& bytes) { return copy_out_wide(bytes, data, size); }));
}

LONG RegGetValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value, DWORD flags, DWORD* type, void* data,
                  DWORD* size) {
  // At least one type has to be allowed, as otherwise no value could pass the filter further down.
  if ((flags & RRF_RT_ANY) == 0) return registry_error(ERROR_INVALID_PARAMETER);
  HKEY opened = nullptr;
  if (sub_key != nullptr && *sub_key != L'\0') {
    if (const LONG error = RegOpenKeyExW(key, sub_key, 0, KEY_QUERY_VALUE, &opened)) return error;
    key = opened;
  }
  DWORD stored_type = REG_NONE;
  std::string bytes;
  // The bytes are copied out first, so that the opened sub-key can be closed on one path before
  // types and sizes are judged.
  const LONG outcome = static_cast<LONG>(query_value(key, value, &stored_type, [&](const std::string& b) {
    bytes = b;
    return DWORD{ERROR_SUCCESS};
  }));
  if (opened) RegCloseKey(opened);
  if (outcome != ERROR_SUCCESS) return outcome;
  // A REG_DWORD asked for with only RRF_RT_REG_SZ ends here, before the caller's type and size are
  // touched.
  if ((type_restriction_bit(stored_type) & flags) == 0 && (flags & RRF_RT_ANY) != RRF_RT_ANY)
    return registry_error(ERROR_UNSUPPORTED_TYPE);
  if (type) *type = stored_type;
  // Strings are given a terminator before they are measured, so the reported size covers it even
  // when the value was stored without one.
  if (is_string_type(stored_type))
    return done(copy_out_wide(standins::registry::with_terminator(std::move(bytes)),
                              static_cast<wchar_t*>(data), size));
  return done(copy_out(bytes, static_cast<BYTE*>(data), size));
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
  // A null pointer is accepted only with size 0, which stores an empty value.
  if (data == nullptr && size != 0) return registry_error(ERROR_INVALID_PARAMETER);
  return set_value_bytes(key, name, type, size ? std::string(reinterpret_cast<const char*>(data), size) : "");
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD /*reserved*/, DWORD type, const wchar_t* data, DWORD size) {
  // Text is converted to bytes before storing; input that cannot be encoded is refused with
  // nothing written.
  auto bytes = standins::registry::encode_wide(data, size);
  if (!bytes) return registry_error(ERROR_INVALID_PARAMETER);
  return set_value_bytes(key, name, type, std::move(*bytes));
}

// Makes the sub-key when it is missing, then sets the value through a handle that holds just
// KEY_SET_VALUE.
LONG RegSetKeyValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value, DWORD type, const void* data, DWORD size) {
  HKEY target = key;
  if (sub_key != nullptr && *sub_key != L'\0') {
    if (const LONG error = RegCreateKeyExW(key, sub_key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                           nullptr, &target, nullptr))
      return error;
  }
  // The cast picks the overload, so for string types `data` must point to wchar_t text and for
  // others to raw bytes.
  const LONG result = is_string_type(type)
                          ? RegSetValueExW(target, value, 0, type, static_cast<const wchar_t*>(data), size)
                          : RegSetValueExW(target, value, 0, type, static_cast<const BYTE*>(data), size);
  // Closes only a handle opened here; the caller's own key stays open.
  if (target != key) RegCloseKey(target);
  return result;
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
  const auto value_name = standins::registry::value_name(name);
  if (!value_name) return registry_error(ERROR_INVALID_PARAMETER);
  return with_key(key, KEY_SET_VALUE, [&](Store& store, KeyId id) -> DWORD {
    bool removed = false;
    store.write([&] { removed = store.remove_value(id, value_name->fold); });
    // Removing a value that is not there is an error, unlike setting one that already exists.
    return removed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG RegDeleteTreeW(HKEY key, LPCWSTR sub_key) {
  HKEY target = key;
  const bool has_sub_key = sub_key != nullptr && *sub_key != L'\0';
  if (has_sub_key) {
    // KEY_ALL_ACCESS covers both rights that with_key asks for below. Without a sub-key, the
    // caller's handle must hold them itself.
    if (const LONG error = RegOpenKeyExW(key, sub_key, 0, KEY_ALL_ACCESS, &target)) return error;
  }
  const LONG result = with_key(target, DELETE | KEY_SET_VALUE, [&](Store& store, KeyId id) -> DWORD {
    store.write([&] { store.remove_tree(id, has_sub_key); });
    return ERROR_SUCCESS;
  });
  // Closing works although the row may be gone, because RegCloseKey looks only at the handle set.
  if (has_sub_key) RegCloseKey(target);
  return result;
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR key_class, DWORD* class_size, DWORD* /*reserved*/, DWORD* sub_keys,
                      DWORD* max_sub_key_len, DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len,
                      DWORD* max_value_len, DWORD* security_descriptor, FILETIME* last_write) {
  return with_key(key, KEY_QUERY_VALUE, [&](Store& store, KeyId id) -> DWORD {
    const auto counts = store.counts(id);
    // Has to run before the size is zeroed on the next line: the old size tells whether the buffer
    // has room for the NUL.
    if (key_class && class_size && *class_size) key_class[0] = L'\0';
    if (class_size) *class_size = 0;
    if (sub_keys) *sub_keys = counts.sub_keys;
    if (max_sub_key_len) *max_sub_key_len = counts.max_sub_key_units;
    if (max_class_len) *max_class_len = 0;
    if (values) *values = counts.values;
    if (max_value_name_len) *max_value_name_len = counts.max_value_name_units;
    if (max_value_len) *max_value_len = counts.max_value_bytes;
    if (security_descriptor) *security_descriptor = 0;
    // Write times are not kept, so a zero time is reported, and each output may be null when the
    // caller does not want it.
    if (last_write) *last_write = FILETIME{0, 0};
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD* /*reserved*/,
                   LPWSTR /*key_class*/, DWORD* class_size, FILETIME* last_write) {
  return with_key(key, KEY_ENUMERATE_SUB_KEYS, [&](Store& store, KeyId id) -> DWORD {
    const auto sub_key = store.sub_key_name_at(id, index);
    // Marks the end of a loop that counts the index up until this error.
    if (!sub_key) return ERROR_NO_MORE_ITEMS;
    if (class_size) *class_size = 0;
    if (last_write) *last_write = FILETIME{0, 0};
    // Callers must reset the size before each call: after "Acme" it is 4, and "Beta", which needs
    // 5, would then give ERROR_MORE_DATA.
    return copy_name(*sub_key, name, name_size);
  });
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD* /*reserved*/, DWORD* type,
                   BYTE* data, DWORD* data_size) {
  return with_key(key, KEY_QUERY_VALUE, [&](Store& store, KeyId id) -> DWORD {
    const auto value = store.value_at(id, index);
    if (!value) return ERROR_NO_MORE_ITEMS;
    // A name buffer that is too small ends the call before type and data are written. When only
    // the data does not fit, the name has already been delivered.
    if (const DWORD error = copy_name(value->name, name, name_size)) return error;
    if (type) *type = value->type;
    if (data == nullptr && data_size == nullptr) return ERROR_SUCCESS;
    return copy_out(value->data, data, data_size);
  });
}

}  // namespace win

namespace standins {

// Gives the size to pass for a REG_SZ, NUL included: "abc" takes 2 * (3 + 1) = 8 bytes. A
// character that needs a surrogate pair counts as two units, whatever the width of wchar_t.
win::DWORD reg_sz_bytes(std::wstring_view text) noexcept {
  return static_cast<win::DWORD>(2 * (utf::utf16_units(text) + 1));
}

}  // namespace standins
