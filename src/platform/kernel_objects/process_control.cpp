#include "platform/kernel_objects/process_control.h"

#include <utility>

#include "logging/log.h"
#include "platform/text_conversion.h"
#include "win/last_error.h"
#include "win/synch.h"
#include "win/waits.h"

namespace norv::util {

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
  _lockdown_event = win::CreateEventW(&attributes, win::TRUE, win::FALSE, (L"Global\\" + _name + L"_lockdown").c_str());
  if (_lockdown_event == nullptr) {
    NORV_LOG_ERROR("Failed to create lockdown event...\n");
    return false;
  }
  if (win::WaitForSingleObject(_lockdown_event, 0) == win::WAIT_OBJECT_0) {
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
  _shutdown_event = win::CreateEventW(&attributes, win::FALSE, win::FALSE, (L"Global\\" + _name + L"_shutdown").c_str());
  if (_shutdown_event == nullptr) {
    NORV_LOG_ERROR("Failed to create local shutdown event...\n");
    return false;
  }
  return true;
}

}  // namespace norv::util
