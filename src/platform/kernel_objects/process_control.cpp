#include "platform/kernel_objects/process_control.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "platform/text_conversion.h"
#include "win/last_error.h"
#include "win/security.h"
#include "win/synch.h"
#include "win/thread_description.h"
#include "win/user_tokens.h"
#include "win/waits.h"

namespace norv::util {
namespace {

// A SID in memory the stand-ins allocated (LocalFree).
struct local_memory_deleter {
  void operator()(void* memory) const { win::LocalFree(memory); }
};
using local_memory = std::unique_ptr<void, local_memory_deleter>;

// The SID of the account the calling thread acts as: its impersonation token's, else the
// process's. Null when no token opens.
local_memory own_sid() {
  win::HANDLE token = nullptr;
  if (!win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, win::TRUE, &token) &&
      !win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token))
    return nullptr;
  win::DWORD size = 0;
  win::GetTokenInformation(token, win::TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  local_memory copy;
  if (size > 0 && win::GetTokenInformation(token, win::TokenUser, buffer.data(), size, &size)) {
    const auto* user = reinterpret_cast<const win::TOKEN_USER*>(buffer.data());
    const win::DWORD length = win::GetLengthSid(user->User.Sid);
    copy.reset(win::LocalAlloc(0, length));
    if (copy) std::memcpy(copy.get(), user->User.Sid, length);
  }
  win::CloseHandle(token);
  return copy;
}

bool is_well_known(win::PSID sid, const wchar_t* alias) {
  win::PSID known = nullptr;
  if (!win::ConvertStringSidToSidW(alias, &known)) return false;
  const local_memory holder(known);
  return win::EqualSid(sid, known) != win::FALSE;
}

// Whether a family event that already existed may be believed: only an event owned by this
// account, the administrators or SYSTEM. Anyone else who made it first could set or reset it at
// will, lifting a lockdown or faking a shutdown; an owner that cannot be read is not believed.
bool owned_by_us_or_administrators(win::HANDLE event) {
  win::PSID owner = nullptr;
  win::PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (win::GetSecurityInfo(event, win::SE_KERNEL_OBJECT, win::OWNER_SECURITY_INFORMATION, &owner, nullptr,
                           nullptr, nullptr, &descriptor) != win::ERROR_SUCCESS)
    return false;
  const local_memory holder(descriptor);
  if (owner == nullptr) return false;
  if (is_well_known(owner, L"BA") || is_well_known(owner, L"SY")) return true;
  const local_memory mine = own_sid();
  return mine && win::EqualSid(owner, mine.get()) != win::FALSE;
}

// Creates or opens a Global family event; an existing one that another user owns is closed and
// null is returned, so the family's state is never read from it nor set through it.
win::HANDLE create_trusted_global_event(win::SECURITY_ATTRIBUTES* attributes, bool manual,
                                        const std::wstring& name, bool& hostile) {
  hostile = false;
  const win::HANDLE event =
      win::CreateEventW(attributes, manual ? win::TRUE : win::FALSE, win::FALSE, name.c_str());
  if (event == nullptr || win::GetLastError() != win::ERROR_ALREADY_EXISTS ||
      owned_by_us_or_administrators(event))
    return event;
  win::CloseHandle(event);
  hostile = true;
  return nullptr;
}

}  // namespace

std::unique_ptr<process_control> process_control::create(const std::string& name) {
  std::unique_ptr<process_control> result(new process_control(std::make_unique<impl>(name)));
  result->impl_->initialize();  // the object is the caller's whatever the events did
  return result;
}

process_control::process_control(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
process_control::~process_control() = default;

bool process_control::lockdown() { return win::SetEvent(impl_->_lockdown_event) != win::FALSE; }
bool process_control::shutdown() { return win::SetEvent(impl_->_shutdown_event) != win::FALSE; }
bool process_control::is_first_instance() const { return impl_->_is_first_instance; }
bool process_control::is_locked_down() const { return impl_->_is_locked_down; }

process_control::impl::impl(const std::string& name)
    : _name(platform::utf8_to_wide(name)), _stop_event(win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr)) {}

process_control::impl::~impl() {
  if (_watcher) {
    auto watcher = std::move(_watcher);
    win::SetEvent(_stop_event);
    if (watcher->joinable()) watcher->join();
  }
  // The stop event and the named events stay open until the process ends: closing the lockdown
  // event's last handle would lift the family's lockdown.
}

bool process_control::impl::initialize() {
  // Default security: the creator's account and the administrators may set the events, anyone
  // may wait on them. Handles are not inherited.
  win::SECURITY_ATTRIBUTES attributes{sizeof(win::SECURITY_ATTRIBUTES), nullptr, win::FALSE};

  if (_lockdown_event != nullptr) {
    NORV_LOG_INFO("Closing handle to global lockdown event...\n");
    win::CloseHandle(std::exchange(_lockdown_event, nullptr));
  }
  bool trusted = true;
  bool hostile = false;
  _lockdown_event =
      create_trusted_global_event(&attributes, true, L"Global\\" + _name + L"_lockdown", hostile);
  if (hostile) {
    NORV_LOG_ERROR("The lockdown event belongs to another user - its state is not trusted!\n");
    _is_locked_down = false;
    trusted = false;
  } else if (_lockdown_event == nullptr) {
    NORV_LOG_ERROR("Failed to create lockdown event...\n");
    return false;
  } else if (win::WaitForSingleObject(_lockdown_event, 0) == win::WAIT_OBJECT_0) {
    NORV_LOG_INFO("The lockdown event is signaled - we're under lockdown!\n");
    _is_locked_down = true;
  } else {
    NORV_LOG_INFO("The lockdown event is not signaled.\n");
    _is_locked_down = false;
  }

  if (_activate_event != nullptr) {
    NORV_LOG_INFO("Closing handle to local single instance event...\n");
    win::CloseHandle(std::exchange(_activate_event, nullptr));
  }
  _activate_event = win::CreateEventW(&attributes, win::FALSE, win::FALSE, (L"Local\\" + _name + L"_activate").c_str());
  if (_activate_event == nullptr) {
    NORV_LOG_ERROR("Failed to create local instance event...\n");
    return false;
  }
  if (win::GetLastError() == win::ERROR_ALREADY_EXISTS) {
    NORV_LOG_INFO("The local instance event already exists. We're not the first rodeo.\n");
    _is_first_instance = false;
  } else {
    NORV_LOG_INFO("The local instance event was never created. We're the first rodeo in town.\n");
    _is_first_instance = true;
  }

  if (_shutdown_event != nullptr) {
    NORV_LOG_INFO("Closing handle to local shutdown event...\n");
    win::CloseHandle(std::exchange(_shutdown_event, nullptr));
  }
  _shutdown_event =
      create_trusted_global_event(&attributes, false, L"Global\\" + _name + L"_shutdown", hostile);
  if (hostile) {
    NORV_LOG_ERROR("The shutdown event belongs to another user - its state is not trusted!\n");
    return false;
  }
  if (_shutdown_event == nullptr) {
    NORV_LOG_ERROR("Failed to create local shutdown event...\n");
    return false;
  }
  return trusted;
}

}  // namespace norv::util
