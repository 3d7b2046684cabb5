#include "registry_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <sqlite3.h>

#include "private_database.h"
#include "standins/system_root.h"
#include "standins/utf.h"

namespace standins::registry {
namespace {

constexpr const char* kFileName = "registry.sqlite";
constexpr int kBusyTimeoutMs = 5000;
constexpr int kSchemaVersion = 2;  // 2: key ids are never reused

std::uint32_t utf16_units_of(const std::string& utf8) {
  const auto wide = utf::to_wide(utf8);
  return wide ? static_cast<std::uint32_t>(utf::utf16_units(*wide)) : 0;
}

}  // namespace

// A cached prepared statement, reset and unbound when the wrapper ends.
class Store::Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  ~Statement() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t number) {
    check(sqlite3_bind_int64(statement_, index, number));
    return *this;
  }
  Statement& bind(int index, const std::string& text) {
    check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind_blob(int index, const std::string& bytes) {
    check(
        sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
  }

  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError(std::string("registry database: ") + sqlite3_errmsg(db_));
  }
  void run() {
    while (step()) {
    }
  }

  std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
  std::string text(int column) {
    const auto* data = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw StoreError(std::string("registry database: ") + sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  sqlite3_stmt* statement_;
};

Store& Store::current() {
  // One connection per thread and root. A root removed and made again at the same path (tests
  // reuse /tmp names) is noticed by the file's identity and gets a fresh connection.
  thread_local std::map<std::string, std::unique_ptr<Store>> stores;
  const std::string file = (root::system_folder() / "databases" / kFileName).string();
  auto& slot = stores[file];
  // A connection inherited through fork() belongs to the parent: it is left alone (neither used
  // nor closed, as SQLite requires) and the child opens its own.
  if (slot && slot->owner_ != getpid()) static_cast<void>(slot.release());
  if (!slot || !slot->still_backs(file)) {
    slot.reset();
    slot = std::make_unique<Store>(databases::prepare(kFileName).string());
  }
  return *slot;
}

Store::Store(const std::string& file) : owner_(getpid()) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw StoreError("cannot open the registry database " + file + ": " + why);
  }
  try {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    enter_wal_mode();
    exec("PRAGMA synchronous=NORMAL");
    initialise();
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0) {
      device_ = status.st_dev;
      inode_ = status.st_ino;
    }
  } catch (...) {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
    throw;
  }
}

Store::~Store() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

bool Store::still_backs(const std::string& file) const {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_;
}

void Store::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string why = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw StoreError("registry database: " + why);
  }
}

void Store::enter_wal_mode() {
  // Turning a new database file to WAL takes an exclusive lock, and SQLite does not call the busy
  // handler for it: processes that open a new root at once would see "database is locked" here
  // while the first of them converts the file. They wait as long as for a busy writer instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    const int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
      throw StoreError(std::string("registry database: ") + sqlite3_errmsg(db_));
    sqlite3_sleep(1);
  }
}

Store::Statement Store::prepare(const char* sql) {
  auto& statement = statements_[sql];
  if (!statement &&
      sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
    statements_.erase(sql);
    throw StoreError(std::string("registry database: ") + sqlite3_errmsg(db_));
  }
  return Statement(db_, statement);
}

void Store::write(const std::function<void()>& change) {
  exec("BEGIN IMMEDIATE");
  try {
    change();
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Store::initialise() {
  // Several processes may open a new root at once: the first writer creates and seeds it, the
  // others find user_version set when their own transaction starts.
  write([this] {
    int version = 0;
    {
      auto query = prepare("PRAGMA user_version");
      if (query.step()) version = static_cast<int>(query.integer(0));
    }
    if (version >= kSchemaVersion) return;
    if (version == 0) {
      // Key ids are never reused (AUTOINCREMENT): an open handle holds its key's id, so an id
      // given to a new key after a delete would let a stale handle reach that new key.
      exec(
          "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, "
          "name TEXT NOT NULL, fold TEXT NOT NULL, UNIQUE(parent, fold));"
          "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL, "
          "fold TEXT NOT NULL, seq INTEGER NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, "
          "PRIMARY KEY(key, fold)) WITHOUT ROWID;"
          "CREATE INDEX IF NOT EXISTS vals_by_seq ON vals(key, seq);"
          "INSERT OR IGNORE INTO keys(parent, name, fold) VALUES"
          " (0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'), (0, 'HKEY_USERS', 'HKEY_USERS');");
      seed_new_registry(*this);
    } else {
      // A registry of the first layout: the same keys, now in a table whose ids are not reused.
      exec(
          "CREATE TABLE keys_v2(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, "
          "name TEXT NOT NULL, fold TEXT NOT NULL, UNIQUE(parent, fold));"
          "INSERT INTO keys_v2(id, parent, name, fold) SELECT id, parent, name, fold FROM keys;"
          "DROP TABLE keys;"
          "ALTER TABLE keys_v2 RENAME TO keys;");
    }
    exec("PRAGMA user_version=2");
  });
}

KeyId Store::top_key(const std::string& name) {
  auto id = child(0, name);
  if (!id) throw StoreError("registry database without the top key " + name);
  return *id;
}

bool Store::key_exists(KeyId key) {
  auto query = prepare("SELECT 1 FROM keys WHERE id = ?1");
  return query.bind(1, key).step();
}

std::optional<KeyId> Store::child(KeyId parent, const std::string& fold) {
  auto query = prepare("SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
  query.bind(1, parent).bind(2, fold);
  if (!query.step()) return std::nullopt;
  return query.integer(0);
}

KeyId Store::add_child(KeyId parent, const std::string& name, const std::string& fold) {
  prepare("INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)")
      .bind(1, parent)
      .bind(2, name)
      .bind(3, fold)
      .run();
  return sqlite3_last_insert_rowid(db_);
}

KeyId Store::ensure_path(KeyId parent, const std::vector<Element>& path, bool* created) {
  bool added = false;
  for (const auto& element : path) {
    const auto existing = child(parent, element.fold);
    added = !existing;
    parent = existing ? *existing : add_child(parent, element.name, element.fold);
  }
  if (created) *created = added;
  return parent;
}

std::optional<StoredValue> Store::value(KeyId key, const std::string& fold) {
  auto query = prepare("SELECT name, type, data FROM vals WHERE key = ?1 AND fold = ?2");
  query.bind(1, key).bind(2, fold);
  if (!query.step()) return std::nullopt;
  return StoredValue{query.text(0), static_cast<std::uint32_t>(query.integer(1)), query.text(2)};
}

void Store::put_value(KeyId key, const std::string& name, const std::string& fold, std::uint32_t type,
                      const std::string& data) {
  // A rewrite keeps the value's name and place; a new value goes after the others.
  prepare(
      "INSERT INTO vals(key, name, fold, seq, type, data) VALUES(?1, ?2, ?3, "
      "(SELECT IFNULL(MAX(seq), 0) + 1 FROM vals WHERE key = ?1), ?4, ?5) "
      "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data")
      .bind(1, key)
      .bind(2, name)
      .bind(3, fold)
      .bind(4, type)
      .bind_blob(5, data)
      .run();
}

bool Store::remove_value(KeyId key, const std::string& fold) {
  prepare("DELETE FROM vals WHERE key = ?1 AND fold = ?2").bind(1, key).bind(2, fold).run();
  return sqlite3_changes(db_) > 0;
}

std::optional<std::string> Store::sub_key_name_at(KeyId key, std::uint32_t index) {
  auto query = prepare("SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  query.bind(1, key).bind(2, index);
  if (!query.step()) return std::nullopt;
  return query.text(0);
}

std::optional<StoredValue> Store::value_at(KeyId key, std::uint32_t index) {
  auto query = prepare("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY seq LIMIT 1 OFFSET ?2");
  query.bind(1, key).bind(2, index);
  if (!query.step()) return std::nullopt;
  return StoredValue{query.text(0), static_cast<std::uint32_t>(query.integer(1)), query.text(2)};
}

KeyCounts Store::counts(KeyId key) {
  KeyCounts counts;
  {
    auto query = prepare("SELECT name FROM keys WHERE parent = ?1");
    query.bind(1, key);
    while (query.step()) {
      ++counts.sub_keys;
      counts.max_sub_key_units = std::max(counts.max_sub_key_units, utf16_units_of(query.text(0)));
    }
  }
  auto query = prepare("SELECT name, length(data) FROM vals WHERE key = ?1");
  query.bind(1, key);
  while (query.step()) {
    ++counts.values;
    counts.max_value_name_units = std::max(counts.max_value_name_units, utf16_units_of(query.text(0)));
    counts.max_value_bytes = std::max(counts.max_value_bytes, static_cast<std::uint32_t>(query.integer(1)));
  }
  return counts;
}

void Store::remove_tree(KeyId key, bool including_self) {
  prepare(
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
      "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
      "DELETE FROM vals WHERE key IN (SELECT id FROM tree)")
      .bind(1, key)
      .run();
  prepare(
      "WITH RECURSIVE tree(id) AS (SELECT id FROM keys WHERE parent = ?1 UNION ALL "
      "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
      "DELETE FROM keys WHERE id IN (SELECT id FROM tree)")
      .bind(1, key)
      .run();
  if (including_self) prepare("DELETE FROM keys WHERE id = ?1").bind(1, key).run();
}

}  // namespace standins::registry
