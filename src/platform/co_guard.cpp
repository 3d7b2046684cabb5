/*
 * Pairs COM start-up and shut-down on one thread: the constructor's result decides whether the
 * destructor uninitialises, because a failed CoInitialize must not be balanced.
 */
#include "platform/co_guard.h"

#include "logging/log.h"
#include "win/com.h"

namespace norv::util::platform {

co_guard::co_guard(const std::string& name) : name_(name) {
  const win::HRESULT hr = win::CoInitialize(nullptr);
  NORV_LOG_DEBUG("%s: CoInitialize result (hr=0x%x)\n", name_.c_str(), static_cast<unsigned>(hr));
  initialized_ = win::SUCCEEDED(hr);
}

co_guard::~co_guard() {
  if (!initialized_) return;
  NORV_LOG_DEBUG("%s: CoUninitialize\n", name_.c_str());
  win::CoUninitialize();
}

}  // namespace norv::util::platform
