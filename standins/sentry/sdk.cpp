// The stand-in SDK's global state: options, extras, breadcrumbs, and the capture that writes an
// event as an envelope into the outbox folder.

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event_parts.h"
#include "standins/system_root.h"
#include "value_node.h"

struct sentry_options_t {
  std::string dsn;
  std::string release;
  std::string database_path;
};

namespace {

// Reaching the limit drops the oldest breadcrumb, not the new one.
constexpr std::size_t kMaxBreadcrumbs = 100;

// The mutex guards all the other members. The state owns one reference to each stored value and
// gives it up when the value is replaced, removed or cleared.
struct sdk_state {
  std::mutex mutex;
  std::optional<sentry_options_t> options;  // set between init and close
  std::vector<std::pair<std::string, sentry_value_t>> extras;
  std::deque<sentry_value_t> breadcrumbs;

  // The caller holds the mutex.
  void clear() {
    for (auto& extra : extras) sentry_value_decref(extra.second);
    extras.clear();
    for (auto breadcrumb : breadcrumbs) sentry_value_decref(breadcrumb);
    breadcrumbs.clear();
    options.reset();
  }
};

sdk_state& state() {
  static auto* const instance = new sdk_state;  // never destroyed: capture may run at exit
  return *instance;
}

// The outbox, in the system root unless a database path is set; a missing root is made first, by
// the one function that makes a root (root::ensure_made).
std::filesystem::path outbox_folder(const sentry_options_t& options) {
  // The system root is made only when it is needed; a set database path leaves it untouched.
  const std::filesystem::path base = options.database_path.empty()
                                         ? standins::root::ensure_made() / ".system" / "sentry"
                                         : std::filesystem::path(options.database_path);
  return base / "outbox";
}

// write may take only part of the bytes, so the loop goes on from where the last call stopped.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, since retrying it could loop forever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the envelope under a temporary name and renames it into place, so that a reader of the
// outbox never sees half a file. Files are the owner's only: events may carry personal data.
bool write_envelope(const std::filesystem::path& folder, const std::string& id, const std::string& envelope) {
  std::error_code error;
  // The error is not looked at here: if the folder is missing, the open below fails and reports
  // it.
  std::filesystem::create_directories(folder, error);
  const auto final_path = folder / (id + ".envelope");
  const auto temporary = folder / ("." + id + ".tmp");
  // O_EXCL refuses a name that already exists, links included, so the data goes only into a file
  // made by this call.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Synced before the rename, so that the final name does not appear ahead of its contents after a
  // crash.
  const bool written = write_all(fd, envelope) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), final_path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hexadecimal, else nothing.
std::optional<sentry_uuid_t> parse_uuid(const std::string& text) {
  // The fixed length keeps the indexing below in range: 32 digits and 4 hyphens make 36, and the
  // last pair read is at 34 and 35.
  if (text.size() != 36) return std::nullopt;
  sentry_uuid_t id{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizeof id.bytes; ++i) {
    // Hyphens stand only between whole bytes, so checking before each pair is enough: after 4
    // bytes `at` is 8, the place of the first one.
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    const int high = hex_digit(text[at]);
    const int low = hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half of the byte: "4a" gives 4 * 16 + 10 = 74.
    id.bytes[i] = static_cast<char>(high * 16 + low);
    at += 2;
  }
  return id;
}

}  // namespace

namespace standins::sentry {

sentry_uuid_t new_uuid() {
  sentry_uuid_t id{};
  std::size_t filled = 0;
  while (filled < sizeof id.bytes) {
    // May return fewer bytes than asked for, or -1 when a signal interrupts it; only positive
    // counts advance, and the loop asks for the rest.
    const ssize_t n = getrandom(id.bytes + filled, sizeof id.bytes - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  // The high four bits hold the version: 0xAB becomes 0x4B.
  id.bytes[6] = static_cast<char>((id.bytes[6] & 0x0F) | 0x40);
  // The top two bits hold the variant, binary 10: 0xFF becomes 0xBF.
  id.bytes[8] = static_cast<char>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

}  // namespace standins::sentry

int sentry_uuid_is_nil(const sentry_uuid_t* uuid) {
  for (char byte : uuid->bytes)
    if (byte != 0) return 0;
  return 1;
}

void sentry_uuid_as_string(const sentry_uuid_t* uuid, char text[37]) {
  // Read as unsigned, because a negative char would be sign-extended and print as eight digits
  // instead of two.
  const auto* b = reinterpret_cast<const unsigned char*>(uuid->bytes);
  std::snprintf(text, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

sentry_options_t* sentry_options_new() { return new sentry_options_t; }
void sentry_options_free(sentry_options_t* options) { delete options; }
void sentry_options_set_dsn(sentry_options_t* options, const char* dsn) { options->dsn = dsn ? dsn : ""; }
void sentry_options_set_release(sentry_options_t* options, const char* release) {
  options->release = release ? release : "";
}
void sentry_options_set_database_path(sentry_options_t* options, const char* path) {
  options->database_path = path ? path : "";
}

// Takes ownership of `options`, which the caller must not use or free after success. A null
// pointer returns 1 and leaves the current state as it was.
int sentry_init(sentry_options_t* options) {
  if (!options) return 1;
  auto& sdk = state();
  std::lock_guard lock(sdk.mutex);
  // A repeated init starts afresh: extras and breadcrumbs of the earlier session are released.
  sdk.clear();
  sdk.options = std::move(*options);
  delete options;
  return 0;
}

int sentry_close() {
  auto& sdk = state();
  std::lock_guard lock(sdk.mutex);
  sdk.clear();
  return 0;
}

// Takes over the caller's reference in every case; outside init and close the breadcrumb is
// released at once.
void sentry_add_breadcrumb(sentry_value_t breadcrumb) {
  auto& sdk = state();
  std::lock_guard lock(sdk.mutex);
  if (!sdk.options) {
    sentry_value_decref(breadcrumb);
    return;
  }
  sdk.breadcrumbs.push_back(breadcrumb);
  // One is added per call, so removing one is enough: the 101st pushes out the first.
  if (sdk.breadcrumbs.size() > kMaxBreadcrumbs) {
    sentry_value_decref(sdk.breadcrumbs.front());
    sdk.breadcrumbs.pop_front();
  }
}

// Takes over the reference to `value`, also when there is no key or the SDK is not initialised.
void sentry_set_extra(const char* key, sentry_value_t value) {
  auto& sdk = state();
  std::lock_guard lock(sdk.mutex);
  if (!sdk.options || !key) {
    sentry_value_decref(value);
    return;
  }
  // Setting a key again replaces its value in place, so each key occurs once and keeps its
  // position.
  for (auto& extra : sdk.extras) {
    if (extra.first == key) {
      sentry_value_decref(extra.second);
      extra.second = value;
      return;
    }
  }
  sdk.extras.emplace_back(key, value);
}

void sentry_remove_extra(const char* key) {
  auto& sdk = state();
  std::lock_guard lock(sdk.mutex);
  // A null key ends the loop before any comparison. After the erase the iterator is invalid, hence
  // the immediate return.
  for (auto it = sdk.extras.begin(); key && it != sdk.extras.end(); ++it) {
    if (it->first == key) {
      sentry_value_decref(it->second);
      sdk.extras.erase(it);
      return;
    }
  }
}

// Releases the caller's reference on every path and returns the event's id, or the nil id when
// nothing was captured or written.
sentry_uuid_t sentry_capture_event(sentry_value_t event) {
  auto& sdk = state();
  std::unique_lock lock(sdk.mutex);
  if (!sdk.options || sentry_value_get_type(event) != SENTRY_VALUE_TYPE_OBJECT) {
    sentry_value_decref(event);
    return sentry_uuid_t{};
  }
  // The JSON is a copy of its own, so the event can be released before the payload is completed.
  auto payload = standins::sentry::to_json(event);
  sentry_value_decref(event);
  // The id also names the envelope file, so only a well-formed one is kept.
  const auto given = payload.contains("event_id") && payload["event_id"].is_string()
                         ? parse_uuid(payload["event_id"].get<std::string>())
                         : std::nullopt;
  const sentry_uuid_t id = given ? *given : standins::sentry::new_uuid();
  char id_text[37];
  sentry_uuid_as_string(&id, id_text);
  payload["event_id"] = id_text;
  // Level and release are filled in only where the event has none.
  if (!payload.contains("level")) payload["level"] = standins::sentry::level_text(SENTRY_LEVEL_ERROR);
  if (!payload.contains("release") && !sdk.options->release.empty())
    payload["release"] = sdk.options->release;
  // Indexing a missing key inserts null, so the check below covers both an absent "extra" and one
  // of the wrong type. The SDK's extras then overwrite entries of the event with the same key.
  auto& extra = payload["extra"];
  if (!extra.is_object()) extra = nlohmann::ordered_json::object();
  for (const auto& [key, value] : sdk.extras) extra[key] = standins::sentry::to_json(value);
  auto crumbs = nlohmann::ordered_json::array();
  for (auto breadcrumb : sdk.breadcrumbs) crumbs.push_back(standins::sentry::to_json(breadcrumb));
  payload["breadcrumbs"] = {{"values", std::move(crumbs)}};
  // Folder and DSN are copied while the lock is held, because sentry_close may reset the options
  // once it is released. Serialising and disk writes then hold up no other caller.
  const auto folder = outbox_folder(*sdk.options);
  const std::string dsn = sdk.options->dsn;
  lock.unlock();

  // Invalid UTF-8 in a string is replaced; by default dump would throw.
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  // An indent of -1 puts the JSON on one line, as the envelope separates its parts by newlines.
  const std::string body = payload.dump(-1, ' ', false, replace);
  nlohmann::ordered_json header{{"event_id", id_text}, {"sent_at", standins::sentry::utc_timestamp()}};
  if (!dsn.empty()) header["dsn"] = dsn;
  // The length counts the bytes of the body without the newline that follows it.
  const nlohmann::ordered_json item{{"type", "event"}, {"length", body.size()}};
  const std::string envelope = header.dump(-1, ' ', false, replace) + "\n" + item.dump() + "\n" + body + "\n";
  return write_envelope(folder, id_text, envelope) ? id : sentry_uuid_t{};
}
