// The stand-in Service Control Manager: records in the registry, run state in the root, starts
// through the process layer (see win/services.h).

#include "win/services.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "registry_data.h"
#include "registry_names.h"
#include "registry_store.h"
#include "security_descriptor.h"
#include "service_state.h"
#include "standins/bounded_json.h"
#include "standins/identity.h"
#include "standins/path_text.h"
#include "standins/services.h"
#include "standins/spawn.h"
#include "standins/system_root.h"
#include "standins/utf.h"
#include "win/command_line.h"
#include "win/environment_strings.h"
#include "win/last_error.h"
#include "win/registry.h"

// The manager's helpers live in a namespace of their own: the sources of this library are built
// as one unit, and the other families have helpers of the same names.
namespace standins::services::scm {
namespace {

using namespace win;
using standins::registry::Element;
using standins::registry::KeyId;
using standins::registry::Store;
namespace services = standins::services;
namespace security = standins::security;

// The DACL that CreateServiceW stores for a new service, and that dacl_of reports when a service
// key holds none. FA is the file mask 0x1F01FF, which includes every bit of SERVICE_ALL_ACCESS
// (0xF01FF), so SYSTEM and administrators hold all service rights. The mask for authenticated
// users equals kScmServiceRead: they may query a service, but not start or change it. Keep the two
// numbers in step.
constexpr const char* kScmDefaultDacl = "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x2008d;;;AU)";
// The four generic bits are placeholders that scm_map_generic replaces with the service rights
// below. A granted access mask must not contain them, because service_with compares specific bits.
constexpr DWORD kScmGenericRead = 0x80000000;
constexpr DWORD kScmGenericWrite = 0x40000000;
constexpr DWORD kScmGenericExecute = 0x20000000;
constexpr DWORD kScmGenericAll = 0x10000000;
constexpr DWORD kScmServiceRead = 0x2008D;   // READ_CONTROL, query config and status, enumerate, interrogate
constexpr DWORD kScmServiceWrite = 0x20002;  // READ_CONTROL, change config
constexpr DWORD kScmServiceExecute = 0x20170;  // READ_CONTROL, start, stop, pause, user controls
constexpr DWORD kScmServiceAcceptStop = 0x1;
// Compared with the length of the UTF-8 text, so it counts bytes; a name with non-ASCII letters
// reaches it with fewer characters.
constexpr std::size_t kScmMaxNameLength = 256;

// What a handle stands for: the manager, or one service by the name it was opened with.
struct sc_object {
  // Tells the two kinds of handle apart, so that a manager handle passed to a service call is
  // refused as invalid, and the reverse.
  bool is_service = false;
  // The rights fixed when the handle was opened. Later calls check this mask and not the DACL, so
  // a DACL change does not affect handles that are already open.
  DWORD access = 0;
  // Empty for the manager. A service is kept by name and not by registry key, so each call looks
  // the key up again and notices when the service has been deleted in the meantime.
  std::string name;
};

// Guards the set below and the lifetime of the objects in it: an object is read or taken out of
// the set under this mutex.
std::mutex g_sc_handles_mutex;
// The addresses of the live handles. A handle value from a caller is looked up here before it is
// dereferenced, so a closed or made-up handle gives an error instead of a read of freed memory.
std::unordered_set<const sc_object*> g_sc_handles;

BOOL scm_fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

SC_HANDLE scm_fail_handle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Moves the object to the heap and registers its address, which is the handle value itself. The
// set then owns it until CloseServiceHandle takes it out and deletes it.
SC_HANDLE new_sc_handle(sc_object object) {
  auto* stored = new sc_object(std::move(object));
  std::lock_guard lock(g_sc_handles_mutex);
  g_sc_handles.insert(stored);
  return reinterpret_cast<SC_HANDLE>(stored);
}

// The object behind a handle, when it is one of ours and of the kind asked for.
std::optional<sc_object> sc_object_of(SC_HANDLE handle, bool service) {
  std::lock_guard lock(g_sc_handles_mutex);
  const auto* object = reinterpret_cast<const sc_object*>(handle);
  // The order of the two tests matters: `object` may point anywhere until the set has confirmed
  // it, so is_service is read second.
  if (!g_sc_handles.count(object) || object->is_service != service) return std::nullopt;
  // Returns a copy made under the mutex, so the caller can go on using it while another thread
  // closes the handle.
  return *object;
}

// The service behind a handle that holds `right`; nothing with the last error set otherwise.
std::optional<sc_object> service_with(SC_HANDLE handle, DWORD right) {
  auto object = sc_object_of(handle, true);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  // All the bits of `right` must be held, not just one of them.
  if ((object->access & right) != right) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  return object;
}

// Adds the specific rights for each generic bit and then clears the generic bits; other bits,
// MAXIMUM_ALLOWED among them, pass through. For example, 0x80000000 becomes 0x2008D. It is applied
// both to the rights a caller asks for and to the masks of DACL entries, so the two can be
// compared bit by bit.
DWORD scm_map_generic(DWORD access) {
  if (access & kScmGenericRead) access |= kScmServiceRead;
  if (access & kScmGenericWrite) access |= kScmServiceWrite;
  if (access & kScmGenericExecute) access |= kScmServiceExecute;
  if (access & kScmGenericAll) access |= SERVICE_ALL_ACCESS;
  return access & ~(kScmGenericRead | kScmGenericWrite | kScmGenericExecute | kScmGenericAll);
}

// Pairs the name as written with its folded form. Lookups go by the folded form, while the written
// form is there for keys that have to be created.
Element key_element(const std::string& name) { return {name, standins::registry::fold_name(name)}; }

std::vector<Element> services_path() {
  return {key_element("SYSTEM"), key_element("CurrentControlSet"), key_element("Services")};
}

// The key of a service, if it exists.
std::optional<KeyId> service_key(Store& store, const std::string& name) {
  std::optional<KeyId> key = store.top_key("HKEY_LOCAL_MACHINE");
  auto path = services_path();
  path.push_back(key_element(name));
  for (const auto& e : path) {
    key = store.child(*key, e.fold);
    if (!key) return std::nullopt;
  }
  return key;
}

// Writes the value as four bytes, lowest first, whatever the byte order of the host: 0x2008D
// becomes 8D 00 02 00. scm_dword_of is the reverse.
std::string scm_dword_data(DWORD value) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i)
    data[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return data;
}

// Reads up to four bytes from offset `at`. Bytes past the end of the data count as zero, so a
// value that is too short gives a smaller number and not an out-of-range read.
DWORD scm_dword_of(const std::string& data, std::size_t at = 0) {
  DWORD value = 0;
  for (std::size_t i = 0; i < 4 && at + i < data.size(); ++i)
    value |= static_cast<DWORD>(static_cast<unsigned char>(data[at + i])) << (8 * i);
  return value;
}

// UTF-16LE bytes to UTF-8 text, up to the first NUL.
std::string scm_text_of(const std::string& data) {
  // UTF-16 needs whole pairs of bytes, so a stray last byte is dropped first: 5 bytes of data are
  // read as 4. Text that cannot be converted comes back empty.
  auto utf16 = standins::utf::from_utf16le(data.size() % 2 ? data.substr(0, data.size() - 1) : data);
  if (!utf16) return {};
  if (const auto nul = utf16->find(u'\0'); nul != std::u16string::npos) utf16->resize(nul);
  const auto wide = standins::utf::from_utf16(*utf16);
  const auto utf8 = wide ? standins::utf::to_utf8(*wide) : std::nullopt;
  return utf8 ? *utf8 : std::string();
}

// Splits REG_MULTI_SZ data at its NULs. For the units a, 0, b, 0, 0 the first round finds the end
// at 1 and takes "a", the second starts at 2 and takes "b", and the third starts at 4, finds a NUL
// there and stops.
std::vector<std::string> multi_text_of(const std::string& data) {
  std::vector<std::string> texts;
  const auto utf16 = standins::utf::from_utf16le(data.size() % 2 ? data.substr(0, data.size() - 1) : data);
  if (!utf16) return texts;
  std::size_t at = 0;
  while (at < utf16->size()) {
    // find gives npos when the last string has no NUL; the minimum turns that into the end of the
    // data, so the string is still taken.
    const auto end = std::min(utf16->find(u'\0', at), utf16->size());
    if (end == at) break;  // the empty string ends the list
    const auto wide = standins::utf::from_utf16(utf16->substr(at, end - at));
    const auto utf8 = wide ? standins::utf::to_utf8(*wide) : std::nullopt;
    // A string that cannot be converted keeps its place as an empty one, so the later arguments of
    // a command line do not move up.
    texts.push_back(utf8 ? *utf8 : std::string());
    at = end + 1;
  }
  return texts;
}

std::string multi_sz_data(const std::vector<std::string>& texts) {
  std::string data;
  for (const auto& text : texts) data += standins::registry::sz_data(text);
  // The two zero bytes are one UTF-16 NUL, the empty string at which multi_text_of stops.
  data.append(2, '\0');
  return data;
}

std::optional<std::string> scm_value_of(Store& store, KeyId key, const char* name) {
  const auto value = store.value(key, standins::registry::fold_name(name));
  if (!value) return std::nullopt;
  return value->data;
}

// The DACL is kept as SDDL text in the value "Security" of a subkey of the same name. A service
// without that subkey or value gets the default, so callers need no case for a missing DACL.
std::string dacl_of(Store& store, KeyId key) {
  const auto security_key = store.child(key, standins::registry::fold_name("Security"));
  if (!security_key) return kScmDefaultDacl;
  const auto data = scm_value_of(store, *security_key, "Security");
  return data ? scm_text_of(*data) : std::string(kScmDefaultDacl);
}

void scm_put_text(Store& store, KeyId key, const char* name, DWORD type, const std::string& text) {
  store.put_value(key, name, standins::registry::fold_name(name), type, standins::registry::sz_data(text));
}

void scm_put_dword(Store& store, KeyId key, const char* name, DWORD value) {
  store.put_value(key, name, standins::registry::fold_name(name), REG_DWORD, scm_dword_data(value));
}

void put_dacl(Store& store, KeyId key, const std::string& dacl) {
  const KeyId security_key = store.ensure_path(key, {key_element("Security")});
  scm_put_text(store, security_key, "Security", REG_SZ, dacl);
}

// The rights `account` holds on an object with `dacl` (SDDL; no DACL grants everything).
DWORD granted_by(const std::string& dacl, const standins::Account& account) {
  DWORD error = 0;
  const auto model = security::parse_sddl(dacl, error);
  if (!model) return 0;
  if (!model->dacl_present) return SERVICE_ALL_ACCESS;
  DWORD allowed = 0, denied = 0;
  for (const auto& entry : model->aces) {
    const auto trustee = security::sid_text(entry.sid);
    bool applies = trustee == account.sid;
    for (const auto& group : account.groups) applies = applies || trustee == group;
    if (!applies) continue;
    (entry.deny ? denied : allowed) |= scm_map_generic(entry.mask);
  }
  return allowed & ~denied;
}

std::optional<std::string> scm_utf8_name(LPCWSTR text) {
  if (text == nullptr) return std::nullopt;
  return standins::utf::to_utf8(text);
}

// Both slashes are refused: the name becomes one element of a registry path and part of the name
// of the state files, so it must not be able to add a level to either.
bool scm_valid_name(const std::string& name) {
  return !name.empty() && name.size() <= kScmMaxNameLength && name.find_first_of("\\/") == std::string::npos;
}

// Missing members take their defaults, so {} is a record of a stopped service. A member of the
// wrong type, such as {"state": "4"}, drops the whole record.
std::optional<services::status_record> script_record(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  services::status_record parsed;
  try {
    parsed.state = record.value("state", 1u);
    parsed.check_point = record.value("checkPoint", 0u);
    parsed.wait_hint = record.value("waitHint", 0u);
    parsed.exit_code = record.value("exitCode", 0u);
    parsed.deleted = record.value("deleted", false);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a member of the wrong type: no usable record
  }
  return parsed;
}

// The status script of a service, empty when it has none (or an unreadable one).
std::vector<services::status_record> read_script(const std::string& name) {
  std::vector<services::status_record> records;
  std::ifstream in(services::state_file(name, ".script.json"));
  if (!in) return records;
  const auto json = standins::bounded_json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  if (!json || !json->is_array()) return records;
  for (const auto& record : *json)
    if (auto parsed = script_record(record)) records.push_back(*parsed);
  return records;
}

// The real state under the lock: a RUNNING service whose process is gone has stopped.
services::run_state live_state(const std::string& name) {
  auto state = services::read_state(name);
  // Process id 0 with state RUNNING is a started driver, which has no process to check and stays
  // running. For a real process, a different start time means the id was reused, and 0 means the
  // process has ended; StartServiceW does not store a start time of 0, so a dead process cannot
  // match.
  if (state.state == SERVICE_RUNNING && state.pid != 0 &&
      services::process_start_ticks(state.pid) != state.start_ticks) {
    // Writes the stop back, so that later readers see it without checking the process again.
    // `served` is carried over, or the status script would begin again at its first record.
    state = services::run_state{SERVICE_STOPPED, 0, 0, ERROR_PROCESS_ABORTED, state.served};
    services::write_state(name, state);
  }
  return state;
}

void remove_service(const std::string& name) {
  Store& store = Store::current();
  store.write([&] {
    if (const auto key = service_key(store, name)) store.remove_tree(*key, true);
  });
  services::remove_state(name);
}

// Changes the key of the service `name` with `change(store, key)` under the store's write lock.
// FALSE with ERROR_SERVICE_DOES_NOT_EXIST, and nothing changed, when the service is gone by then
// (deleted through another handle).
template <typename Change>
BOOL write_service_key(const std::string& name, Change change) {
  Store& store = Store::current();
  bool gone = false;
  store.write([&] {
    const auto key = service_key(store, name);
    if (!key) {
      gone = true;
      return;
    }
    change(store, *key);
  });
  return gone ? scm_fail(ERROR_SERVICE_DOES_NOT_EXIST) : TRUE;
}

// What both status calls share: scm_query fills it, and each call copies it into its own
// structure.
struct current_status {
  DWORD type = 0;
  services::status_record record;
  DWORD pid = 0;
};

// One status query: the next script record, else the real state. Nothing (last error 1060) when
// the service is gone.
std::optional<current_status> scm_query(const std::string& name) {
  Store& store = Store::current();
  const auto key = service_key(store, name);
  if (!key) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return std::nullopt;
  }
  current_status status;
  const auto type = scm_value_of(store, *key, "Type");
  status.type = type ? scm_dword_of(*type) : SERVICE_WIN32_OWN_PROCESS;

  bool deleted = false;
  {
    services::state_lock lock(name);
    auto state = live_state(name);
    const auto script = read_script(name);
    if (!script.empty()) {
      // The last record repeats once the script has run out. With three records, the queries made
      // at served 0, 1, 2 and 3 get records 0, 1, 2 and 2.
      status.record = script[std::min<std::size_t>(state.served, script.size() - 1)];
      ++state.served;
      services::write_state(name, state);
      deleted = status.record.deleted;
    } else {
      status.record = {state.state, 0, 0, state.exit_code, false};
    }
    // The process id is the real one, even when the state comes from the script; it is reported
    // just for a RUNNING record, and stays 0 when no process was started.
    status.pid = status.record.state == SERVICE_RUNNING ? state.pid : 0;
  }
  // Runs after the block above has released the state lock. This query still succeeds and reports
  // the record marked as deleted; the next one finds no key and fails with
  // ERROR_SERVICE_DOES_NOT_EXIST.
  if (deleted) remove_service(name);
  return status;
}

// The state a start sees: the last script record served, else the real state.
DWORD state_for_start(const std::string& name, const services::run_state& state) {
  const auto script = read_script(name);
  if (script.empty() || state.served == 0) return state.state;
  // `served` already points past the record last given out, hence the minus one. With two records
  // and five queries made, min(4, 1) gives record 1, the same one the fifth query returned. This
  // keeps a start in agreement with what the caller has just been told.
  return script[std::min<std::size_t>(state.served - 1, script.size() - 1)].state;
}

// The environment of a service process: SYSTEM's view of the machine, in session 0.
std::vector<std::string> service_environment() {
  std::vector<std::string> entries;
  for (const auto& [name, value] : standins::windows_variables("SYSTEM"))
    if (auto entry = standins::utf::to_utf8(name + L"=" + value)) entries.push_back(std::move(*entry));
  const char* path = std::getenv("PATH");
  entries.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  entries.push_back("NORV_IDENTITY=SYSTEM");
  entries.push_back("NORV_SESSION=0");
  return entries;
}

// Starts the service's program; its process id, or nothing with the last error set.
std::optional<DWORD> start_process(Store& store, KeyId key) {
  std::vector<std::string> argv;
  if (const auto stored = scm_value_of(store, key, "ImagePathArgv")) argv = multi_text_of(*stored);
  if (argv.empty()) {
    const auto image = scm_value_of(store, key, "ImagePath");
    const auto wide = standins::utf::to_wide(image ? scm_text_of(*image) : std::string());
    for (const auto& argument : standins::split_command_line(wide ? *wide : std::wstring())) {
      const auto utf8 = standins::utf::to_utf8(argument);
      argv.push_back(utf8 ? *utf8 : std::string());
    }
  }
  if (argv.empty() || argv[0].empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  const auto program = standins::path::from_windows(argv[0]);
  if (program.empty()) return std::nullopt;  // refused path text; the last error says why

  standins::spawn_options options;
  options.detached = true;
  options.environment = service_environment();
  options.working_directory = standins::root::path() / "Windows" / "System32";
  PROCESS_INFORMATION info{};
  // The first element of argv is the program itself, already converted to a host path, so the
  // remaining ones are passed as its arguments.
  if (!standins::spawn(program, std::vector<std::string>(argv.begin() + 1, argv.end()), options, &info))
    return std::nullopt;
  // The manager keeps no handle: the process layer reaps the service when it ends, and its state
  // is read from the process id and start time.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return info.dwProcessId;
}

// Wraps the body of the API functions, which are noexcept: an exception that got out would end the
// program. It becomes a last error and an empty result, FALSE or a null handle according to the
// body's return type. A state lock that is not had in time also ends here, as
// ERROR_INVALID_PARAMETER.
template <typename Body>
auto scm_guarded(Body body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::exception&) {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  return {};
}

}  // namespace
}  // namespace standins::services::scm

namespace win {

using namespace standins::services::scm;

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD desired_access) noexcept {
  return scm_guarded([&]() -> SC_HANDLE {
    // Only the local machine is served: null and the empty string both mean that, and any other
    // name is refused.
    if (machine != nullptr && *machine != L'\0') return scm_fail_handle(ERROR_INVALID_PARAMETER);
    if (database != nullptr && std::wcscmp(database, L"ServicesActive") != 0)
      return scm_fail_handle(ERROR_INVALID_PARAMETER);
    DWORD access = desired_access;
    if (access & kScmGenericAll) access |= SC_MANAGER_ALL_ACCESS;
    // Takes away the connect right and looks for any other manager right. Asking for
    // SC_MANAGER_CONNECT (1) alone leaves 0 and is open to everyone, while
    // SC_MANAGER_CREATE_SERVICE (2) leaves 2 and needs an elevated account.
    if ((access & ~SC_MANAGER_CONNECT & SC_MANAGER_ALL_ACCESS) != 0 &&
        !standins::effective_account().elevated())
      return scm_fail_handle(ERROR_ACCESS_DENIED);
    return new_sc_handle({false, access | SC_MANAGER_CONNECT, {}});
  });
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access) noexcept {
  return scm_guarded([&]() -> SC_HANDLE {
    if (!sc_object_of(manager, false)) return scm_fail_handle(ERROR_INVALID_HANDLE);
    const auto name = scm_utf8_name(service_name);
    if (!name || !scm_valid_name(*name)) return scm_fail_handle(ERROR_INVALID_NAME);
    Store& store = Store::current();
    const auto key = service_key(store, *name);
    if (!key) return scm_fail_handle(ERROR_SERVICE_DOES_NOT_EXIST);
    const auto account = standins::effective_account();
    // An elevated account skips the DACL, so it can still open a service whose DACL would shut it
    // out and put that right.
    const DWORD granted = account.elevated() ? SERVICE_ALL_ACCESS : granted_by(dacl_of(store, *key), account);
    DWORD wanted = scm_map_generic(desired_access);
    if (wanted & MAXIMUM_ALLOWED) wanted = (wanted & ~MAXIMUM_ALLOWED) | granted;
    if ((wanted & granted) != wanted) return scm_fail_handle(ERROR_ACCESS_DENIED);
    return new_sc_handle({true, wanted, *name});
  });
}

BOOL CloseServiceHandle(SC_HANDLE handle) noexcept {
  const auto* object = reinterpret_cast<const sc_object*>(handle);
  {
    std::lock_guard lock(g_sc_handles_mutex);
    // Erasing under the mutex decides who owns the object. When two threads close the same handle,
    // one of them erases it and goes on to delete it; the other gets 0 and ERROR_INVALID_HANDLE.
    if (g_sc_handles.erase(object) == 0) return scm_fail(ERROR_INVALID_HANDLE);
  }
  delete object;
  return TRUE;
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name, DWORD desired_access,
                         DWORD service_type, DWORD start_type, DWORD error_control, LPCWSTR binary_path,
                         LPCWSTR /*load_order_group*/, DWORD* tag_id, LPCWSTR /*dependencies*/,
                         LPCWSTR service_start_name, LPCWSTR /*password*/,
                         const std::vector<std::wstring>& image_argv) noexcept {
  return scm_guarded([&]() -> SC_HANDLE {
    const auto owner = sc_object_of(manager, false);
    if (!owner) return scm_fail_handle(ERROR_INVALID_HANDLE);
    if ((owner->access & SC_MANAGER_CREATE_SERVICE) == 0) return scm_fail_handle(ERROR_ACCESS_DENIED);
    const auto name = scm_utf8_name(service_name);
    if (!name || !scm_valid_name(*name)) return scm_fail_handle(ERROR_INVALID_NAME);
    if (service_type != SERVICE_WIN32_OWN_PROCESS && service_type != SERVICE_KERNEL_DRIVER)
      return scm_fail_handle(ERROR_INVALID_PARAMETER);
    // A load order tag is not supported, so asking for one is an error rather than a tag that is
    // never filled in.
    if (start_type > 4 || error_control > 3 || tag_id != nullptr)
      return scm_fail_handle(ERROR_INVALID_PARAMETER);
    const auto path = scm_utf8_name(binary_path);
    if (!path || path->empty()) return scm_fail_handle(ERROR_INVALID_PARAMETER);
    // Without a display name the service name serves as one.
    const auto display =
        display_name ? standins::utf::to_utf8(display_name) : std::optional<std::string>(*name);
    if (!display) return scm_fail_handle(ERROR_INVALID_PARAMETER);
    std::vector<std::string> argv;
    for (const auto& argument : image_argv) {
      const auto utf8 = standins::utf::to_utf8(argument);
      if (!utf8) return scm_fail_handle(ERROR_INVALID_PARAMETER);
      argv.push_back(*utf8);
    }
    std::string account = "LocalSystem";
    if (service_start_name != nullptr) {
      const auto given = standins::utf::to_utf8(service_start_name);
      if (!given) return scm_fail_handle(ERROR_INVALID_PARAMETER);
      account = *given;
    }

    Store& store = Store::current();
    bool exists = false;
    // The check for an existing service and the creation are one write, so two callers creating
    // the same name cannot both succeed. The texts were converted before it, so a bad argument is
    // refused with no half-made key left behind. The lambda cannot return from the function, hence
    // the flag.
    store.write([&] {
      if (service_key(store, *name)) {
        exists = true;
        return;
      }
      auto path_elements = services_path();
      path_elements.push_back(key_element(*name));
      const KeyId key = store.ensure_path(store.top_key("HKEY_LOCAL_MACHINE"), path_elements);
      scm_put_dword(store, key, "Type", service_type);
      scm_put_dword(store, key, "Start", start_type);
      scm_put_dword(store, key, "ErrorControl", error_control);
      scm_put_text(store, key, "ImagePath", REG_EXPAND_SZ, *path);
      scm_put_text(store, key, "DisplayName", REG_SZ, *display);
      // A driver has no account to run under, so no ObjectName is stored for it.
      if (service_type == SERVICE_WIN32_OWN_PROCESS) scm_put_text(store, key, "ObjectName", REG_SZ, account);
      if (!argv.empty())
        store.put_value(key, "ImagePathArgv", standins::registry::fold_name("ImagePathArgv"), REG_MULTI_SZ,
                        multi_sz_data(argv));
      put_dacl(store, key, kScmDefaultDacl);
    });
    if (exists) return scm_fail_handle(ERROR_SERVICE_EXISTS);
    {
      services::state_lock lock(*name);
      // Stores a stopped state with served 0, replacing anything left from an earlier service of
      // the same name.
      services::write_state(*name, services::run_state{});
    }
    return new_sc_handle({true, scm_map_generic(desired_access), *name});
  });
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, void* info) noexcept {
  return scm_guarded([&]() -> BOOL {
    const auto object = service_with(service, SERVICE_CHANGE_CONFIG);
    if (!object) return FALSE;
    if (info_level != SERVICE_CONFIG_FAILURE_ACTIONS) return scm_fail(ERROR_INVALID_LEVEL);
    if (info == nullptr) return scm_fail(ERROR_INVALID_PARAMETER);
    const auto& actions = *static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
    if (actions.cActions > 0 && actions.lpsaActions == nullptr) return scm_fail(ERROR_INVALID_PARAMETER);
    // The layout Windows keeps: reset period, two text slots and the action count, an offset
    // slot, then the actions as type and delay.
    std::string data = scm_dword_data(actions.dwResetPeriod) + scm_dword_data(0) + scm_dword_data(0) +
                       scm_dword_data(actions.cActions) + scm_dword_data(actions.cActions ? 20 : 0);
    for (DWORD i = 0; i < actions.cActions; ++i)
      data += scm_dword_data(static_cast<DWORD>(actions.lpsaActions[i].Type)) +
              scm_dword_data(actions.lpsaActions[i].Delay);
    return write_service_key(object->name, [&](Store& store, KeyId key) {
      store.put_value(key, "FailureActions", standins::registry::fold_name("FailureActions"), REG_BINARY,
                      data);
      const std::pair<const char*, LPWSTR> texts[] = {{"RebootMessage", actions.lpRebootMsg},
                                                      {"FailureCommand", actions.lpCommand}};
      for (const auto& [value_name, text] : texts) {
        // A null text means "leave as it is", so an earlier value stays; an empty string does
        // overwrite it.
        if (text == nullptr) continue;
        const auto utf8 = standins::utf::to_utf8(text);
        scm_put_text(store, key, value_name, REG_SZ, utf8 ? *utf8 : std::string());
      }
    });
  });
}

BOOL QueryServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                                PSECURITY_DESCRIPTOR descriptor, DWORD size, DWORD* needed) noexcept {
  return scm_guarded([&]() -> BOOL {
    const auto object = service_with(service, READ_CONTROL);
    if (!object) return FALSE;
    if (needed == nullptr || (information & DACL_SECURITY_INFORMATION) == 0)
      return scm_fail(ERROR_INVALID_PARAMETER);
    Store& store = Store::current();
    const auto key = service_key(store, object->name);
    if (!key) return scm_fail(ERROR_SERVICE_DOES_NOT_EXIST);
    DWORD error = 0;
    const auto model = security::parse_sddl(dacl_of(store, *key), error);
    if (!model) return scm_fail(ERROR_INVALID_DATA);
    ULONG bytes = 0;
    void* flat = security::to_memory(*model, &bytes);
    if (flat == nullptr) return scm_fail(ERROR_NOT_ENOUGH_MEMORY);
    *needed = bytes;
    // `needed` is set before this test, so a caller can ask for the size with a null descriptor
    // and then call again with a buffer that is large enough. The flat copy is freed on both ways
    // out.
    if (descriptor == nullptr || size < bytes) {
      LocalFree(flat);
      return scm_fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(descriptor, flat, bytes);
    LocalFree(flat);
    return TRUE;
  });
}

BOOL SetServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                              PSECURITY_DESCRIPTOR descriptor) noexcept {
  return scm_guarded([&]() -> BOOL {
    const auto object = service_with(service, WRITE_DAC);
    if (!object) return FALSE;
    if (descriptor == nullptr) return scm_fail(ERROR_INVALID_PARAMETER);
    if ((information & DACL_SECURITY_INFORMATION) == 0) return TRUE;  // only the DACL is kept
    const auto model = security::from_memory(descriptor);
    if (!model) return scm_fail(ERROR_INVALID_PARAMETER);
    // Formatted before the write begins, so the store's write lock is held just for storing the
    // text.
    const std::string dacl = security::format_dacl(*model);
    return write_service_key(object->name, [&](Store& store, KeyId key) { put_dacl(store, key, dacl); });
  });
}

BOOL StartServiceW(SC_HANDLE service, DWORD argument_count, LPCWSTR* /*arguments*/) noexcept {
  return scm_guarded([&]() -> BOOL {
    const auto object = service_with(service, SERVICE_START);
    if (!object) return FALSE;
    if (argument_count != 0) return scm_fail(ERROR_INVALID_PARAMETER);
    Store& store = Store::current();
    const auto key = service_key(store, object->name);
    if (!key) return scm_fail(ERROR_SERVICE_DOES_NOT_EXIST);
    const auto type = scm_value_of(store, *key, "Type");
    const bool driver = type && scm_dword_of(*type) == SERVICE_KERNEL_DRIVER;

    // Held until the new state is written. Two starts at the same moment therefore run one after
    // the other, and the second sees the first one's state instead of starting a second process.
    services::state_lock lock(object->name);
    auto state = live_state(object->name);
    if (state_for_start(object->name, state) != SERVICE_STOPPED)
      return scm_fail(ERROR_SERVICE_ALREADY_RUNNING);
    // A driver keeps process id 0, which live_state takes as running with no process to watch.
    // `served` is kept, so a start does not rewind the status script.
    services::run_state running{SERVICE_RUNNING, 0, 0, 0, state.served};
    if (!driver) {
      const auto pid = start_process(store, *key);
      if (!pid) return FALSE;
      running.pid = *pid;
      running.start_ticks = services::process_start_ticks(*pid);
      // The start call still succeeds: the program was started, and its early end shows in the
      // next status query as STOPPED with ERROR_PROCESS_ABORTED.
      if (running.start_ticks == 0) {  // it has ended already
        running = services::run_state{SERVICE_STOPPED, 0, 0, ERROR_PROCESS_ABORTED, state.served};
      }
    }
    services::write_state(object->name, running);
    return TRUE;
  });
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) noexcept {
  return scm_guarded([&]() -> BOOL {
    const auto object = service_with(service, SERVICE_QUERY_STATUS);
    if (!object) return FALSE;
    if (status == nullptr) return scm_fail(ERROR_INVALID_PARAMETER);
    const auto current = scm_query(object->name);
    if (!current) return FALSE;
    const auto& record = current->record;
    *status = {current->type,
               record.state,
               record.state == SERVICE_RUNNING && current->type == SERVICE_WIN32_OWN_PROCESS
                   ? kScmServiceAcceptStop
                   : 0,
               record.exit_code,
               0,
               record.check_point,
               record.wait_hint};
    return TRUE;
  });
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD size,
                          DWORD* needed) noexcept {
  return scm_guarded([&]() -> BOOL {
    const auto object = service_with(service, SERVICE_QUERY_STATUS);
    if (!object) return FALSE;
    if (level != SC_STATUS_PROCESS_INFO) return scm_fail(ERROR_INVALID_LEVEL);
    if (needed == nullptr) return scm_fail(ERROR_INVALID_PARAMETER);
    *needed = sizeof(SERVICE_STATUS_PROCESS);
    // Tested before scm_query, so the usual first call that asks for the size does not use up a
    // script record.
    if (buffer == nullptr || size < sizeof(SERVICE_STATUS_PROCESS))
      return scm_fail(ERROR_INSUFFICIENT_BUFFER);
    const auto current = scm_query(object->name);
    if (!current) return FALSE;
    const auto& record = current->record;
    const SERVICE_STATUS_PROCESS status{
        current->type,
        record.state,
        record.state == SERVICE_RUNNING && current->type == SERVICE_WIN32_OWN_PROCESS ? kScmServiceAcceptStop
                                                                                      : 0,
        record.exit_code,
        0,
        record.check_point,
        record.wait_hint,
        current->pid,
        0};
    std::memcpy(buffer, &status, sizeof status);
    return TRUE;
  });
}

}  // namespace win

namespace standins::services {

void write_status_script(const std::string& name, const std::vector<status_record>& records) {
  nlohmann::json script = nlohmann::json::array();
  for (const auto& record : records)
    script.push_back({{"state", record.state},
                      {"checkPoint", record.check_point},
                      {"waitHint", record.wait_hint},
                      {"exitCode", record.exit_code},
                      {"deleted", record.deleted}});
  // Taken before the file is opened: the lock's constructor makes the folder, and it keeps a query
  // from reading a half-written script.
  state_lock lock(name);
  const auto file = state_file(name, ".script.json");
  std::ofstream(file, std::ios::trunc) << script.dump();
  auto state = read_state(name);
  // The new script starts at its first record. The rest of the state is kept, so a running process
  // is still known.
  state.served = 0;
  write_state(name, state);
}

std::size_t served_records(const std::string& name) {
  state_lock lock(name);
  return static_cast<std::size_t>(read_state(name).served);
}

// Reads the registry directly, without a handle or an access check. Missing numbers read as 0 and
// missing texts as empty, so a key that holds few values still gives a record.
std::optional<service_record> read_record(const std::string& name) {
  using namespace scm;
  registry::Store& store = registry::Store::current();
  const auto key = service_key(store, name);
  if (!key) return std::nullopt;
  service_record record;
  const auto dword = [&](const char* value) {
    const auto data = scm_value_of(store, *key, value);
    return data ? scm_dword_of(*data) : 0u;
  };
  const auto text = [&](const char* value) {
    const auto data = scm_value_of(store, *key, value);
    return data ? scm_text_of(*data) : std::string();
  };
  record.type = dword("Type");
  record.start = dword("Start");
  record.error_control = dword("ErrorControl");
  record.image_path = text("ImagePath");
  record.display_name = text("DisplayName");
  record.object_name = text("ObjectName");
  if (const auto argv = scm_value_of(store, *key, "ImagePathArgv")) record.image_argv = multi_text_of(*argv);
  record.dacl = dacl_of(store, *key);
  if (const auto data = scm_value_of(store, *key, "FailureActions"); data && data->size() >= 20) {
    failure_actions failure;
    failure.reset_period = scm_dword_of(*data, 0);
    const auto count = scm_dword_of(*data, 12);
    // The stored count is not taken on trust: an action is read only if its 8 bytes lie within the
    // data. With a count of 3 but 36 bytes, i = 2 would need 44, so two actions are returned.
    for (std::size_t i = 0; i < count && 20 + 8 * (i + 1) <= data->size(); ++i)
      failure.actions.push_back({scm_dword_of(*data, 20 + 8 * i), scm_dword_of(*data, 24 + 8 * i)});
    record.failure = failure;
  }
  state_lock lock(name);
  // Uses live_state and not read_state, so a process that has ended is not reported. It leaves
  // `served` alone, so reading a record does not move the status script on.
  const auto state = live_state(name);
  record.process_id = state.state == win::SERVICE_RUNNING ? state.pid : 0;
  return record;
}

}  // namespace standins::services
