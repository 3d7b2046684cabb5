#pragma once
// The SQLite storage behind the stand-in registry: <root>/.system/databases/registry.sqlite, a
// file no other account can open (private_database.h).
//
// Tables: keys(id, parent, name, fold, UNIQUE(parent, fold)), whose ids are never reused, and
// vals(key, name, fold, seq, type, data, PRIMARY KEY(key, fold)). `fold` is the name in simple
// upper case, so lookups ignore case while `name` keeps it as written; `seq` keeps the values of
// a key in creation order. The database runs in WAL mode with a busy timeout, and every change
// is one BEGIN IMMEDIATE transaction, so writers of several processes are serialised by SQLite.
//
// A Store is one connection with its prepared statements; Store::current() gives the calling
// thread its own for the current system root, so a Store is never shared between threads.
// Failures of the database throw StoreError.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "registry_names.h"

struct sqlite3;
struct sqlite3_stmt;

namespace standins::registry {

using KeyId = std::int64_t;

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct StoredValue {
  std::string name;  // UTF-8, as written
  std::uint32_t type = 0;
  std::string data;  // the exact bytes
};

struct KeyCounts {
  std::uint32_t sub_keys = 0;
  std::uint32_t values = 0;
  std::uint32_t max_sub_key_units = 0;
  std::uint32_t max_value_name_units = 0;
  std::uint32_t max_value_bytes = 0;
};

class Store {
 public:
  // The calling thread's store for the current system root (opened, and created with its seed
  // values, on first use).
  static Store& current();

  Store(const std::string& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `change` in one BEGIN IMMEDIATE transaction; rolls back when it throws.
  void write(const std::function<void()>& change);

  // The id of a top key ("HKEY_LOCAL_MACHINE" or "HKEY_USERS").
  KeyId top_key(const std::string& name);
  bool key_exists(KeyId key);
  std::optional<KeyId> child(KeyId parent, const std::string& fold);
  KeyId add_child(KeyId parent, const std::string& name, const std::string& fold);
  // The key at `path` below `parent`, adding the missing elements (call inside write());
  // `created` tells whether the last element was new.
  KeyId ensure_path(KeyId parent, const std::vector<Element>& path, bool* created = nullptr);

  std::optional<StoredValue> value(KeyId key, const std::string& fold);
  void put_value(KeyId key, const std::string& name, const std::string& fold, std::uint32_t type,
                 const std::string& data);
  bool remove_value(KeyId key, const std::string& fold);  // false when it was not there

  std::optional<std::string> sub_key_name_at(KeyId key, std::uint32_t index);
  std::optional<StoredValue> value_at(KeyId key, std::uint32_t index);
  KeyCounts counts(KeyId key);

  // Removes every key below `key`, with their values, and the values of `key`; the key itself
  // too when `including_self`.
  void remove_tree(KeyId key, bool including_self);

  // The file's identity when it was opened, to notice a root that was removed and made again.
  bool still_backs(const std::string& file) const;

 private:
  class Statement;
  Statement prepare(const char* sql);
  void exec(const char* sql);
  void enter_wal_mode();
  void initialise();

  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
  int owner_;  // the process that opened the connection
};

// Fills a new database with what a fresh machine holds; runs inside the creating transaction.
void seed_new_registry(Store& store);

}  // namespace standins::registry
