/*
 * Carries out a single scripted change to the machine's state, or a wait on a named event.
 * apply_effect checks the shape of the request, expands the placeholders in its body and picks a
 * branch by the member's name; the helpers above it fetch required members and turn failures into
 * exceptions. run_script catches those effect by effect, so a failure makes the exit code 1 while
 * later effects still run and earlier ones stay applied.
 */
#include "effects.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "script.h"
#include "standins/identity.h"
#include "standins/path_text.h"
#include "standins/registry_json.h"
#include "standins/utf.h"
#include "win/registry.h"
#include "win/synch.h"
#include "win/waits.h"
#include "win/wintrust.h"

namespace standin_tool {
namespace {

// Every text inside `value` expanded.
nlohmann::json expanded(const nlohmann::json& value, const std::vector<std::string>& arguments) {
  if (value.is_string()) return expand(value.get<std::string>(), arguments);
  if (value.is_array() || value.is_object()) {
    // Copying first keeps the member names and the element order. The loop then overwrites the
    // values alone, so a placeholder in a member name stays as written.
    nlohmann::json out = value;
    for (auto& item : out) item = expanded(item, arguments);
    return out;
  }
  // Numbers, booleans and null pass unchanged, so timeoutMs keeps its number type.
  return value;
}

std::string text_member(const nlohmann::json& body, const char* member) {
  const auto it = body.find(member);
  // A member of another type counts as missing: a "name" of 5 throws instead of becoming "5".
  if (it == body.end() || !it->is_string())
    throw std::runtime_error(std::string("missing text \"") + member + "\"");
  return it->get<std::string>();
}

std::filesystem::path path_member(const nlohmann::json& body) {
  const auto path = standins::path::from_windows(std::string_view(text_member(body, "path")));
  if (path.empty()) throw std::runtime_error("not a usable path: " + text_member(body, "path"));
  return path;
}

// The descriptors above the standard streams that this process holds open, one number a line.
// Asked of each number (no /proc needed), up to the process's limit.
std::string open_descriptors() {
  std::string list;
  // The cap bounds the probing where the limit is very high: with a limit of 1048576 the last
  // number asked is 65535.
  const long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 3; fd < limit; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) list += std::to_string(fd) + "\n";
  return list;
}

// The descriptors the tool was started with, taken before main: once it runs, the stand-in layer
// keeps descriptors of its own (the folder judged as the system root).
const std::string g_inherited_descriptors = open_descriptors();

void check(win::LONG rc, const std::string& what) {
  if (rc != 0) throw std::runtime_error(what + " failed with error " + std::to_string(rc));
}

// Opens the named event (creating it as an auto-reset event that is not set when nobody holds
// it) and waits for it, for "timeoutMs" or without limit.
void wait_event(const nlohmann::json& body) {
  const auto name = standins::utf::to_wide(text_member(body, "name"));
  if (!name) throw std::runtime_error("an event name that is not UTF-8");
  const auto timeout = body.value("timeoutMs", win::INFINITE);
  // The two FALSE arguments count for a newly created event; one that already exists keeps its own
  // reset mode and state.
  const win::HANDLE event = win::CreateEventW(nullptr, win::FALSE, win::FALSE, name->c_str());
  if (event == nullptr)
    throw std::runtime_error("opening the event failed with error " + std::to_string(win::GetLastError()));
  const win::DWORD result = win::WaitForSingleObject(event, timeout);
  // Closed before the result is judged, so the exception below does not leave the handle open.
  win::CloseHandle(event);
  if (result != win::WAIT_OBJECT_0) throw std::runtime_error("the event was not set in time");
}

}  // namespace

void apply_effect(const nlohmann::json& effect, const std::vector<std::string>& arguments) {
  // The object test comes first because the size and the first member mean something else for
  // other JSON types.
  if (!effect.is_object() || effect.size() != 1 || !effect.begin().value().is_object())
    throw std::runtime_error("an effect is an object with one member: " + effect.dump());
  const std::string kind = effect.begin().key();
  const nlohmann::json body = expanded(effect.begin().value(), arguments);

  if (kind == "reg_set") {
    // body is const, and reading an absent member of a const object with [] is undefined in
    // nlohmann::json, so its presence is tested first.
    if (!body.contains("value")) throw std::runtime_error("reg_set without a value");
    // Nests key, name and typed value, for example {"HKCU\\Software\\X": {"V": {"sz": "a"}}}.
    standins::registry_json::import_json(
        {{text_member(body, "key"), {{text_member(body, "name"), body["value"]}}}});
  } else if (kind == "reg_delete_value") {
    const auto [hive, sub_key] = standins::registry_json::parse_key_path(text_member(body, "key"));
    win::HKEY key = nullptr;
    check(win::RegOpenKeyExW(hive, sub_key.c_str(), 0, win::KEY_SET_VALUE, &key), "opening the key");
    const auto name = standins::utf::to_wide(text_member(body, "name")).value_or(L"");
    // The result is held until the key is closed, since check may throw.
    const win::LONG rc = win::RegDeleteValueW(key, name.c_str());
    win::RegCloseKey(key);
    check(rc, "deleting the value");
  } else if (kind == "reg_delete_tree") {
    const auto [hive, sub_key] = standins::registry_json::parse_key_path(text_member(body, "key"));
    check(win::RegDeleteTreeW(hive, sub_key.c_str()), "deleting the key");
  } else if (kind == "file_write") {
    const auto path = path_member(body);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text_member(body, "text");
    // A failed open also leaves the stream in a failed state, so this test covers it as well.
    if (!out) throw std::runtime_error("cannot write " + path.string());
  } else if (kind == "descriptors_write") {
    const auto path = path_member(body);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Writes the list saved before main; a new scan here would also count the descriptor of out.
    out << g_inherited_descriptors;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  } else if (kind == "file_delete") {
    // Removing a file that is not there is no error, so the effect may be repeated.
    std::filesystem::remove(path_member(body));
  } else if (kind == "trust_add") {
    // The machine's stores: only an elevated account may add to them, as with certmgr.
    if (!standins::effective_account().elevated()) throw std::runtime_error("adding trust needs elevation");
    const std::string store = text_member(body, "store");
    // The name has to be lower case already: "root" passes, "Root" throws. certificate_manager
    // lower-cases its argument first, this effect does not.
    if (store.empty() ||
        !std::all_of(store.begin(), store.end(), [](char c) { return std::islower(c) != 0; }))
      throw std::runtime_error("not a store name: " + store);
    const auto path = path_member(body);
    std::ifstream in(path, std::ios::binary);
    const std::string certificate((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The buffer iterators set no end-of-file flag, so a normal read leaves the stream good; a
    // file that did not open is failed without end-of-file and ends here.
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
    if (!win::trust::add_to_store(store, certificate))
      throw std::runtime_error("no certificate added from " + path.string());
  } else if (kind == "wait_event") {
    wait_event(body);
  } else {
    throw std::runtime_error("unknown effect \"" + kind + "\"");
  }
}

}  // namespace standin_tool
