#pragma once
// The crash-report SDK of the stand-in platform: the value model and the capture calls that the
// crash-report front end uses, under the SDK's public names.
//
// Values are reference counted: every sentry_value_new_* result holds one reference that the
// caller owns. sentry_value_set_by_key, sentry_value_append, sentry_set_extra,
// sentry_add_breadcrumb and sentry_capture_event take over the reference they are given;
// sentry_value_decref gives one back. A value is not locked: share it between threads only when
// no thread changes it.
//
// Between sentry_init and sentry_close the SDK keeps the extras (a named value applies to every
// event captured until it is removed) and the last 100 breadcrumbs. A captured event, with the
// extras, the breadcrumbs and the release filled in, becomes an envelope file in the system
// root's .system/sentry/outbox/ folder (nothing is sent over the network), so that tests and a
// person can see what would have been sent. Without sentry_init, capture and breadcrumbs only
// release their value. The global state is guarded by one mutex; any thread may call.

#include <cstddef>
#include <cstdint>

struct sentry_value_node;

// A value: null when `node` is null. Copying the struct does not add a reference.
struct sentry_value_t {
  sentry_value_node* node;
};

enum sentry_value_type_t {
  SENTRY_VALUE_TYPE_NULL,
  SENTRY_VALUE_TYPE_BOOL,
  SENTRY_VALUE_TYPE_INT32,
  SENTRY_VALUE_TYPE_DOUBLE,
  SENTRY_VALUE_TYPE_STRING,
  SENTRY_VALUE_TYPE_LIST,
  SENTRY_VALUE_TYPE_OBJECT,
};

enum sentry_level_t {
  SENTRY_LEVEL_DEBUG = -1,
  SENTRY_LEVEL_INFO = 0,
  SENTRY_LEVEL_WARNING = 1,
  SENTRY_LEVEL_ERROR = 2,
  SENTRY_LEVEL_FATAL = 3,
};

struct sentry_uuid_t {
  char bytes[16];
};

// Constructors.
sentry_value_t sentry_value_new_null();
sentry_value_t sentry_value_new_object();
sentry_value_t sentry_value_new_list();
sentry_value_t sentry_value_new_string(const char* text);  // null gives the null value
sentry_value_t sentry_value_new_int32(std::int32_t value);
sentry_value_t sentry_value_new_double(double value);
sentry_value_t sentry_value_new_bool(int value);

// An event object with "event_id", "timestamp" (UTC, ISO 8601) and "platform".
sentry_value_t sentry_value_new_event();
// An event with "level" (the level's name), "logger" (when given) and "message": {"formatted"}.
sentry_value_t sentry_value_new_message_event(sentry_level_t level, const char* logger, const char* text);
// A breadcrumb object with "timestamp", "type" and "message" (each when given).
sentry_value_t sentry_value_new_breadcrumb(const char* type, const char* message);

void sentry_value_incref(sentry_value_t value);
void sentry_value_decref(sentry_value_t value);

// Sets `value` under `key` of an object (replacing an earlier one); 0 on success. The value's
// reference is taken over in every case, also when `object` is not an object (then released).
int sentry_value_set_by_key(sentry_value_t object, const char* key, sentry_value_t value);
// Appends to a list, with the same ownership rule.
int sentry_value_append(sentry_value_t list, sentry_value_t value);

// Readers (borrowed results: they add no reference).
sentry_value_type_t sentry_value_get_type(sentry_value_t value);
sentry_value_t sentry_value_get_by_key(sentry_value_t object, const char* key);
sentry_value_t sentry_value_get_by_index(sentry_value_t list, std::size_t index);
std::size_t sentry_value_get_length(sentry_value_t value);
const char* sentry_value_as_string(sentry_value_t value);  // "" when not a string
std::int32_t sentry_value_as_int32(sentry_value_t value);  // 0 when not an integer
double sentry_value_as_double(sentry_value_t value);
int sentry_value_is_true(sentry_value_t value);

// The value as compact JSON text, allocated; release it with sentry_free.
char* sentry_value_to_json(sentry_value_t value);
void sentry_free(void* pointer);

// With no addresses, records the calling thread's own stack into the event ("threads").
void sentry_event_value_add_stacktrace(sentry_value_t event, void** addresses, std::size_t count);

// Options and the SDK's life. The database path, when set, is the folder whose "outbox"
// receives the envelopes; by default <root>/.system/sentry.
struct sentry_options_t;
sentry_options_t* sentry_options_new();
void sentry_options_free(sentry_options_t* options);
void sentry_options_set_dsn(sentry_options_t* options, const char* dsn);
void sentry_options_set_release(sentry_options_t* options, const char* release);
void sentry_options_set_database_path(sentry_options_t* options, const char* path);
// Takes over the options; 0 on success.
int sentry_init(sentry_options_t* options);
// Drops the extras and breadcrumbs and ends the SDK; 0 on success.
int sentry_close();

void sentry_add_breadcrumb(sentry_value_t breadcrumb);
// Writes the event to the outbox; its id, or the nil id when the SDK is not initialised or the
// envelope could not be written.
sentry_uuid_t sentry_capture_event(sentry_value_t event);
void sentry_set_extra(const char* key, sentry_value_t value);
void sentry_remove_extra(const char* key);

int sentry_uuid_is_nil(const sentry_uuid_t* uuid);
// 36 characters and a NUL: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
void sentry_uuid_as_string(const sentry_uuid_t* uuid, char text[37]);
