// What the registry of a fresh machine holds: the OS build values, the classes key, the
// well-known user hives and, for each logged-on user, the user name and geographical location.

#include "registry_store.h"

#include <cstring>

#include "registry_data.h"
#include "standins/identity.h"
#include "win/registry.h"

namespace standins::registry {
namespace {

// Builds a path for ensure_path from names already split, so they skip the checks of
// split_key_path and must be valid as written.
std::vector<Element> elements(std::initializer_list<std::string> names) {
  std::vector<Element> out;
  for (const auto& name : names) out.push_back({name, fold_name(name)});
  return out;
}

// Stores the name together with its fold, computed by the same function that folds names from
// callers; otherwise a lookup by fold would miss the seeded value.
void put(Store& store, KeyId key, const std::string& name, std::uint32_t type, const std::string& data) {
  store.put_value(key, name, fold_name(name), type, data);
}

std::string dword_data(std::uint32_t number) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &number, 4);  // little-endian host
  return bytes;
}

}  // namespace

// Expects a store whose top keys can be looked up by their long names. Each ensure_path result is
// the key that the following values go into.
void seed_new_registry(Store& store) {
  const KeyId machine = store.top_key("HKEY_LOCAL_MACHINE");
  const KeyId users = store.top_key("HKEY_USERS");

  const KeyId version =
      store.ensure_path(machine, elements({"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"}));
  put(store, version, "CurrentBuild", win::REG_SZ, sz_data("19045"));
  put(store, version, "UBR", win::REG_DWORD, dword_data(0));
  store.ensure_path(machine, elements({"SOFTWARE", "Classes"}));

  store.ensure_path(users, elements({".DEFAULT"}));
  store.ensure_path(users, elements({"S-1-5-18"}));
  // Covers only the users logged on when the seeding runs.
  for (const auto& user : logged_on_users()) {
    const auto account = find_account(user);
    // The SID names the user's hive under HKEY_USERS, so an account without one has nowhere to put
    // its values and is skipped.
    if (!account || account->sid.empty()) continue;
    const KeyId volatile_env = store.ensure_path(users, elements({account->sid, "Volatile Environment"}));
    put(store, volatile_env, "USERNAME", win::REG_SZ, sz_data(account->name));
    const KeyId geo =
        store.ensure_path(users, elements({account->sid, "Control Panel", "International", "Geo"}));
    put(store, geo, "Name", win::REG_SZ, sz_data("US"));
  }
}

}  // namespace standins::registry
