/*
 * Keeps the permissions in one protobuf message and moves them to and from JSON text. Getters and
 * setters reach the message through member pointers, under guards handed out by store_. Loading
 * and writing pass the path and a set of callbacks to store_; the callbacks here parse, print,
 * check and report. Text read and text to be written go through the same strict parse, so the two
 * directions agree on what a valid file is.
 */
#include "installer/app_permissions.h"

#include <exception>
#include <optional>
#include <string>

#include <google/protobuf/util/json_util.h>

#include "crash_reporting/sentry.h"
#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "norv/common_protocol/settings.pb.h"
#include "platform/paths/paths.h"

namespace norv::app_permissions {
namespace {

using norv::crash_reporting::sentry;
using norv::installer::file_store;
using norv::installer::store_write_failure;
using ErrorCode = norv::protocol::settings::Error::Code;

constexpr const char* kCategory = "app_permissions";

// Unknown members make the text invalid; enumeration names are matched exactly.
google::protobuf::util::JsonParseOptions parse_options() {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  options.case_insensitive_enum_parsing = false;
  return options;
}

// The parser's error message, or empty when `text` is a valid Permissions text.
std::string parse_error(const std::string& text, app_permissions_impl::Permissions& into) {
  const auto status = google::protobuf::util::JsonStringToMessage(text, &into, parse_options());
  return status.ok() ? std::string() : std::string(status.message());
}

// Parses into a throwaway message, so a bad text is logged and reported without touching
// permissions_.
bool read_is_valid(const std::string& text) {
  app_permissions_impl::Permissions scratch;
  const std::string error = parse_error(text, scratch);
  if (error.empty()) return true;
  NORV_LOG_ERROR("App permissions read failed - read has invalid json message - %s\n", error.c_str());
  sentry::simple_event(crash_reporting::error, kCategory, "read has invalid json message - %s", error.c_str());
  return false;
}

// Parses the printed text back with the reader's options, which catches a text that a later load
// would refuse.
bool write_is_valid(const std::string& text) {
  app_permissions_impl::Permissions scratch;
  const std::string error = parse_error(text, scratch);
  if (error.empty()) return true;
  NORV_LOG_ERROR("App permissions write failed - write has invalid json message - %s\n", error.c_str());
  sentry::simple_event(crash_reporting::error, kCategory, "write has invalid json message - %s", error.c_str());
  return false;
}

// The event carries the numeric error code, and `kind` starts as UNKNOWN, so the unknown case has
// only its log line to add. Low disk space is the one failure reported as info rather than error:
// it gives "Could not write app permissions: 2", a permissions failure gives 1 and an unknown one
// 0.
void report_write_failure(store_write_failure failure) {
  ErrorCode kind = norv::protocol::settings::Error::UNKNOWN;
  crash_reporting::level_t level = crash_reporting::error;
  switch (failure) {
    case store_write_failure::low_disk_space:
      NORV_LOG_ERROR("App permissions write failed - low disk space\n");
      kind = norv::protocol::settings::Error::LOW_DISK_SPACE;
      level = crash_reporting::info;
      break;
    case store_write_failure::permissions:
      NORV_LOG_ERROR("App permissions write failed - permissions error\n");
      kind = norv::protocol::settings::Error::PERMISSIONS;
      break;
    case store_write_failure::unknown:
      NORV_LOG_ERROR("App permissions write failed - unknown error\n");
      break;
  }
  sentry::simple_event(level, kCategory, "Could not write app permissions: %d", static_cast<int>(kind));
}

}  // namespace

app_permissions_impl& app_permissions_impl::instance() {
  // Built on the first call; the language makes that initialisation happen once even when several
  // threads arrive together.
  static app_permissions_impl store;
  return store;
}

app_permissions_readwrite_interface& get_app_permissions() { return app_permissions_impl::instance(); }

bool app_permissions_impl::get(bool (Permissions::*has)() const, const BoolValue& (Permissions::*field)() const) {
  const auto guard = store_.read_lock();
  // Presence and value are separate questions. An absent field answers true, but a field that is
  // present without a value, as in {"flow": {}}, answers with the default of BoolValue, false. The
  // result is copied out while the guard is held.
  return (permissions_.*has)() ? (permissions_.*field)().value() : true;
}

// The mutable_ accessor creates the field when it is absent, so setting false also makes it
// present; from then on the getter no longer falls back to true and the printer writes the field.
void app_permissions_impl::set(BoolValue* (Permissions::*field)(), bool value) {
  const auto guard = store_.change_lock();
  (permissions_.*field)()->set_value(value);
}

bool app_permissions_impl::exists_on_disk() {
  return norv::filesystem::exists(norv::paths::app_permissions_path());
}

// With `force` false, a message that is already loaded is kept and the file is not read; with
// `force` true, unwritten changes are replaced. The text is parsed twice, first by the check into
// a scratch message and then by the adopting step into permissions_ itself.
bool app_permissions_impl::load_from_disk(bool force) {
  const file_store::load_steps steps{
      .clear = [this] { permissions_.Clear(); },
      .exists = [this] { return exists_on_disk(); },
      .missing = [] { NORV_LOG_WARN("The app_permissions file does not exist yet.\n"); },
      .check = [](std::string text) { return read_is_valid(text); },
      .adopt =
          [this](const std::string& text) {
            const std::string error = parse_error(text, permissions_);
            if (error.empty()) return true;
            permissions_.Clear();  // a failed parse may have set some fields
            NORV_LOG_ERROR("App permissions read failed - read has invalid json message - %s\n", error.c_str());
            sentry::simple_event(crash_reporting::error, kCategory, "read has invalid json message - %s",
                                 error.c_str());
            return false;
          },
  };
  return store_.load(norv::paths::app_permissions_path(), force, steps);
}

bool app_permissions_impl::write_to_disk() {
  try {
    const file_store::write_steps steps{
        .print = [this]() -> std::optional<std::string> {
          google::protobuf::util::JsonPrintOptions options;
          options.add_whitespace = true;
          // Without this a false value would be left out and a refusal would be printed as an
          // empty object.
          options.always_print_primitive_fields = true;
          options.always_print_enums_as_ints = false;
          // Gives "device_recommendation" rather than "deviceRecommendation"; the parser accepts
          // both spellings.
          options.preserve_proto_field_names = true;
          std::string text;
          const auto status = google::protobuf::util::MessageToJsonString(permissions_, &text, options);
          if (status.ok()) return text;
          NORV_LOG_ERROR("App permissions write failed - invalid json message - %s\n",
                         std::string(status.message()).c_str());
          // No text means there is nothing to write; the reason has been logged just above.
          return std::nullopt;
        },
        .check = [](std::string text) { return write_is_valid(text); },
        .failed = report_write_failure,
    };
    return store_.write(norv::paths::app_permissions_path(), steps);
  } catch (const std::exception& error) {
    // An exception from printing, checking or writing ends here as an event and a false result, so
    // callers have one kind of failure to handle.
    NORV_LOG_ERROR("Critical error while writing the app_permissions file to disk: %s\n", error.what());
    sentry::exception_event(crash_reporting::error, kCategory, "std::exception", "app permissions write exception: %s",
                            error.what());
    return false;
  }
}

void app_permissions_impl::invalidate() { store_.invalidate(); }

}  // namespace norv::app_permissions
