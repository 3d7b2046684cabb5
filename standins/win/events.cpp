// Events: manual-reset events stay set until reset; an auto-reset event lets one waiter through
// and clears itself.
//
// A named event's record is "v2 <manual> <signalled> <length>:<creator account>", read and
// changed under the exclusive lock on the record byte; the length (in bytes) lets any account name
// read back whole, blanks, digits and colons included. Only the creator's account or an
// administrator may set or reset it; anyone may wait. An event without a name lives in this
// process alone.

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <strings.h>

#include "object_file.h"
#include "standins/identity.h"
#include "standins/utf.h"
#include "win/last_error.h"
#include "win/synch.h"
#include "win/waits.h"

namespace standins::objects {
namespace {

struct event_state {
  static constexpr std::string_view kForm = "v2 ";

  bool manual = false;
  bool signalled = false;
  std::string creator;  // empty when the record names none that can be believed

  // A record of another form, as an older build wrote it while it still holds the event open
  // ("<manual> <signalled> <creator>"), gives its flags but no creator: it kept only the name's
  // first word, which may be another account's whole name. Such an event can then be set by an
  // administrator alone, and its owner cannot be told.
  static event_state parse(std::string_view record) {
    event_state state;
    const bool current = record.substr(0, kForm.size()) == kForm;
    if (current) record.remove_prefix(kForm.size());
    if (record.size() < 4 || record[1] != ' ' || record[3] != ' ') return state;
    state.manual = record[0] == '1';
    state.signalled = record[2] == '1';
    if (!current) return state;
    record.remove_prefix(4);
    // "<length>:<name>" filling the rest of the record exactly; a name too long for the record
    // was cut when written and is not believed either.
    std::size_t length = 0;
    const auto colon = record.find(':');
    if (colon == std::string_view::npos) return state;
    const auto [end, error] = std::from_chars(record.data(), record.data() + colon, length);
    if (error != std::errc() || end != record.data() + colon || record.size() - colon - 1 != length)
      return state;
    state.creator = record.substr(colon + 1);
    return state;
  }
  std::string text() const {
    return std::string(kForm) + (manual ? "1" : "0") + " " + (signalled ? "1" : "0") + " " +
           std::to_string(creator.size()) + ":" + creator;
  }
};

class event_object : public handles::object, public handles::waitable {
 public:
  // A named event.
  explicit event_object(std::unique_ptr<object_file> file) : file_(std::move(file)) {}
  // An event of this process alone, made by `creator`.
  event_object(bool manual, bool initial, std::string creator)
      : local_{manual, initial, std::move(creator)} {}

  // The account that created the event.
  std::string creator() {
    if (!file_) return local_.creator;
    std::string name;
    change([&](event_state& state) {
      name = state.creator;
      return false;
    });
    return name;
  }

  win::DWORD wait_for(win::DWORD milliseconds) override {
    const auto deadline = deadline_after(milliseconds);
    if (!file_) {
      std::unique_lock lock(guard_);
      const auto set = [&] { return local_.signalled; };
      if (deadline) {
        if (!changed_.wait_until(lock, *deadline, set)) return win::WAIT_TIMEOUT;
      } else {
        changed_.wait(lock, set);
      }
      if (!local_.manual) local_.signalled = false;
      return win::WAIT_OBJECT_0;
    }
    const bool taken = poll_until(deadline, [&] {
      return change([](event_state& state) {
        if (!state.signalled) return false;
        if (!state.manual) state.signalled = false;
        return true;
      });
    });
    return taken ? win::WAIT_OBJECT_0 : win::WAIT_TIMEOUT;
  }

  win::BOOL set_signalled(bool signalled) {
    if (!file_) {
      std::lock_guard lock(guard_);
      local_.signalled = signalled;
      changed_.notify_all();
      return win::TRUE;
    }
    bool allowed = false;
    change([&](event_state& state) {
      allowed = may_modify(state);
      if (allowed) state.signalled = signalled;
      return allowed;
    });
    if (!allowed) win::SetLastError(win::ERROR_ACCESS_DENIED);
    return allowed ? win::TRUE : win::FALSE;
  }

 private:
  static bool may_modify(const event_state& state) {
    const auto account = effective_account();
    if (account.elevated()) return true;
    // Account names compare without regard to ASCII case, as the machine's accounts are found.
    return !state.creator.empty() && account.name.size() == state.creator.size() &&
           strncasecmp(account.name.data(), state.creator.data(), state.creator.size()) == 0;
  }

  // Runs `edit` on the record under the record lock; writes the record back when it answers true.
  template <typename Edit>
  bool change(Edit edit) {
    std::lock_guard lock(guard_);  // threads sharing this handle share its lock, so take turns
    file_->lock_record();
    auto state = event_state::parse(file_->read_record());
    const bool changed = edit(state);
    if (changed) file_->write_record(state.text());
    object_file::unlock(file_->fd(), kRecordByte);
    return changed;
  }

  std::unique_ptr<object_file> file_;  // null for an event without a name
  std::mutex guard_;
  std::condition_variable changed_;
  event_state local_;
};

win::HANDLE create_event(bool manual, bool initial, const std::string* name, bool open_only) {
  if (name == nullptr) {
    win::SetLastError(win::ERROR_SUCCESS);
    return handles::insert(std::make_shared<event_object>(manual, initial, effective_account().name));
  }
  const event_state fresh{manual, initial, effective_account().name};
  auto opened = create_or_open(kind::event, *name, open_only, fresh.text());
  if (!opened) return nullptr;
  const bool existed = opened->existed;
  const win::HANDLE handle = handles::insert(std::make_shared<event_object>(std::move(opened->file)));
  win::SetLastError(existed ? win::ERROR_ALREADY_EXISTS : win::ERROR_SUCCESS);
  return handle;
}

std::optional<std::string> utf8_name(win::LPCWSTR name) {
  auto utf8 = utf::to_utf8(name);
  if (!utf8) win::SetLastError(win::ERROR_INVALID_PARAMETER);
  return utf8;
}

win::BOOL set_event_state(win::HANDLE event, bool signalled) {
  const auto object = handles::find_shared_as<event_object>(event);
  return object ? object->set_signalled(signalled) : win::FALSE;
}

}  // namespace

std::optional<std::string> event_creator(win::HANDLE handle) {
  const auto object = handles::find_shared_as<event_object>(handle);
  if (!object) return std::nullopt;
  return object->creator();
}

}  // namespace standins::objects

namespace win {

HANDLE CreateEventW(const SECURITY_ATTRIBUTES* /*attributes*/, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name) noexcept {
  if (name == nullptr) return standins::objects::create_event(manual_reset, initial_state, nullptr, false);
  const auto utf8 = standins::objects::utf8_name(name);
  return utf8 ? standins::objects::create_event(manual_reset, initial_state, &*utf8, false) : nullptr;
}

HANDLE OpenEventA(DWORD /*desired_access*/, BOOL /*inherit*/, const char* name) noexcept {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string text = name;
  return standins::objects::create_event(false, false, &text, true);
}

BOOL SetEvent(HANDLE event) noexcept { return standins::objects::set_event_state(event, true); }
BOOL ResetEvent(HANDLE event) noexcept { return standins::objects::set_event_state(event, false); }

}  // namespace win
