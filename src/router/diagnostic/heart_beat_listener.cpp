/*
 * Keeps one replaceable callback that lists the router's endpoints, and answers from it whoever
 * polls the listener. The free functions find the singleton and pass the callback to its
 * implementation, where one mutex guards the callback and an atomic flag can be read without it.
 * The tables below describe the background components and do not depend on that state.
 */
#include "router/diagnostic/heart_beat_listener.h"

#include "logging/log.h"
#include "platform/paths/paths.h"

namespace norv::diagnostic {

const std::unordered_map<component, std::string>& component_executables() {
  static const std::unordered_map<component, std::string> executables = {
      {component::agent, norv::paths::install_root() + "/" + norv::paths::agent_executable_name()},
      {component::updater, norv::paths::install_root() + "/" + norv::paths::updater_executable_name()},
      {component::app_broker, norv::paths::install_root() + "/" + norv::paths::appbroker_executable_name()},
  };
  return executables;
}

// The relation is not symmetric: agent and app_broker name each other, while updater names
// app_broker but is nobody's partner.
const std::unordered_map<component, component> component_partners = {
    {component::agent, component::app_broker},
    {component::updater, component::app_broker},
    {component::app_broker, component::agent},
};
const std::string component_name_prefix = "norrvale.corvidaplus.component_";
const std::wstring hidden_window_class_name = L"NorvCorvidaPlus_Hidden_Window_Class";

void heart_beat_listener_impl::set_endpoints_callback(endpoints_callback callback) {
  std::lock_guard guard(mutex_);
  if (!callback) {
    NORV_LOG_ERROR("An invalid endpoints callback has been provided\n");
    return;
  }
  callback_ = std::move(callback);
  active_.exchange(true);
}

void heart_beat_listener_impl::clear_endpoints_callback(bool deactivate) {
  std::lock_guard guard(mutex_);
  callback_ = nullptr;
  // The flag is overwritten, not just lowered: with false it ends up true although no callback is
  // stored, so an active listener may still return no endpoints.
  active_.exchange(!deactivate);
}

std::vector<heart_beat_source_entry> heart_beat_listener_impl::endpoints() const {
  std::lock_guard guard(mutex_);
  // The callback runs with mutex_ held, so clearing waits for a running call to finish. The
  // callback must not set, clear or query this listener, as the mutex is not recursive.
  return callback_ ? callback_() : std::vector<heart_beat_source_entry>();
}

heart_beat_listener::heart_beat_listener() : impl_(std::make_unique<heart_beat_listener_impl>()) {}

void set_heart_beat_endpoints_callback(endpoints_callback callback) {
  if (auto* listener = heart_beat_listener::instance()) {
    listener->impl().set_endpoints_callback(std::move(callback));
    return;
  }
  NORV_LOG_ERROR("set_heart_beat_endpoints_callback: heart beat listener is not created\n");
}

void clear_heart_beat_endpoints_callback(bool deactivate) {
  if (auto* listener = heart_beat_listener::instance()) {
    listener->impl().clear_endpoints_callback(deactivate);
    return;
  }
  NORV_LOG_ERROR("clear_heart_beat_endpoints_list_callback: heart beat listener is not created\n");
}

}  // namespace norv::diagnostic
