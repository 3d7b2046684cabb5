// The scan of installed applications and what is known of one executable.

#include <string>

#include "logging/log.h"
#include "platform/applications/application_path.h"
#include "platform/applications/scan_steps.h"
#include "platform/applications/uwp_application_path.h"
#include "platform/co_guard.h"
#include "win/com.h"

namespace norv::util::application {
namespace {

// Uninitialises the Windows Runtime at the end of the scope, when its initialisation succeeded.
class runtime_scope {
 public:
  runtime_scope() : result_(win::RoInitialize(win::RO_INIT_MULTITHREADED)) {}
  ~runtime_scope() {
    if (win::SUCCEEDED(result_)) win::RoUninitialize();
  }
  runtime_scope(const runtime_scope&) = delete;
  runtime_scope& operator=(const runtime_scope&) = delete;

  win::HRESULT result() const { return result_; }

 private:
  win::HRESULT result_;
};

}  // namespace

std::set<std::string> application_path::get_installed_applications(std::function<bool()> should_stop) {
  std::set<std::string> apps;
  {
    // COM serves the link scan only, and is released before the Windows Runtime starts.
    const norv::util::platform::co_guard com("get_installed_applications");
    add_win32_apps(apps, should_stop);
  }
  {
    const runtime_scope runtime;
    if (win::SUCCEEDED(runtime.result()))
      uwp::application_path::add_uwp_apps(apps);
    else
      NORV_LOG_ERROR("Failed to initialize Windows Runtime: 0x%08X.",
                     static_cast<unsigned>(runtime.result()));
  }
  for (const std::string& app : apps) NORV_LOG_INFO("-- found application: %s\n", app.c_str());
  return apps;
}

std::string application_path::get_application_name(const std::string& path) {
  const auto packaged = uwp::application_path::get_uwp_apps();
  if (const auto found = packaged.find(path); found != packaged.end()) return found->second.display_name;
  return read_version_string(path, L"\\FileDescription");
}

std::string application_path::get_product_version(const std::string& path) {
  return read_version_string(path, L"\\ProductVersion");
}

}  // namespace norv::util::application
