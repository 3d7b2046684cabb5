// The functions libquillet2.so exports to an outside host (the product's installer), which loads
// the library, calls them and frees their text results with the library's SysFreeString.
//
// Text results are BSTRs (win/bstr.h): an empty text is an allocated empty BSTR. Truth results
// are one-byte bools. No exception reaches the host: each export catches everything, logs it and
// answers false or an empty text. The library needs no start-up of its own; state (the
// feature-flag store, the logging controller) is made on the first call that needs it and lives
// until the library is unloaded. The host calls initialize_installer_logger first and once, then
// the others, from one thread at a time.

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "config/feature_flags/features.h"
#include "installer/installer.h"
#include "installer/installer_logging.h"
#include "installer/updater_launch.h"
#include "logging/controller.h"
#include "logging/log.h"
#include "pipl/region_service.h"
#include "platform/paths/paths.h"
#include "platform_security/secured_temp_folder.h"
#include "standins/system_root.h"
#include "standins/utf.h"
#include "win/bstr.h"

#define NORV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

win::BSTR empty_text() { return win::SysAllocString(u""); }

// UTF-8 to a BSTR; text that is not valid UTF-8 becomes empty.
win::BSTR to_bstr(const std::string& text) {
  const auto wide = standins::utf::to_wide(text);
  const auto utf16 = wide ? standins::utf::to_utf16(*wide) : std::nullopt;
  if (!utf16) return empty_text();
  return win::SysAllocStringLen(utf16->data(), static_cast<std::uint32_t>(utf16->size()));
}

// A NUL-ended UTF-16 text as UTF-8; text that is not valid UTF-16 becomes empty.
std::string from_utf16(const char16_t* text) {
  if (text == nullptr) return {};
  const auto wide = standins::utf::from_utf16(std::u16string_view(text));
  const auto utf8 = wide ? standins::utf::to_utf8(*wide) : std::nullopt;
  return utf8.value_or(std::string{});
}

// Runs one export's work; an escaping exception is logged under the export's name and answered
// with `failed`. The system root is judged first (standins/system_root.h): a host process starts
// no program of ours, so each export is where a root another account could change is refused.
template <typename Result, typename Work>
Result guarded(const char* name, Result failed, Work work) {
  try {
    standins::root::path();
    return work();
  } catch (const std::exception& error) {
    NORV_LOG_ERROR("%s failed: %s\n", name, error.what());
  } catch (...) {
    NORV_LOG_ERROR("%s failed with an unknown exception\n", name);
  }
  return failed;
}

// A BSTR export: the empty BSTR is allocated only on failure.
template <typename Work>
win::BSTR guarded_text(const char* name, Work work) {
  win::BSTR text = guarded<win::BSTR>(name, nullptr, work);
  return text != nullptr ? text : empty_text();
}

// The logging controller has no owner here that would release it at shut-down, and left to the
// static destructors it could outlive the logger registry it flushes. An exit handler
// registered after both exist runs before either is destroyed (exit handlers run in reverse
// order), also when the host unloads the library.
void release_logging_at_exit() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    std::atexit(
        [] { utils::object_oriented::SharedSingleton<norv::logging::Controller>::DestroyInstance(); });
  });
}

}  // namespace

NORV_EXPORT win::BSTR get_geographic_location() {
  // Without a flag store (no logger set up yet) the web lookup answers.
  return guarded_text("get_geographic_location",
                      [] { return to_bstr(norv::pipl::make_region_service()->GetRegion()); });
}

NORV_EXPORT win::BSTR get_uninstall_temp_folder() {
  return guarded_text("get_uninstall_temp_folder", [] {
    const auto folder = norv::util::platform::win_security::CreateRandomSecuredTempDir();
    if (!folder) return empty_text();
    const auto utf16 = standins::utf::to_utf16(*folder);
    if (!utf16) return empty_text();
    return win::SysAllocStringLen(utf16->data(), static_cast<std::uint32_t>(utf16->size()));
  });
}

NORV_EXPORT win::BSTR initialize_installer_logger(const char16_t* folder) {
  return guarded_text("initialize_installer_logger", [folder] {
    const std::string result = norv::installer::initialize_logger(from_utf16(folder));
    release_logging_at_exit();
    return to_bstr(result);
  });
}

NORV_EXPORT bool launch_updater_install_with_argument(const char* argument) {
  return guarded("launch_updater_install_with_argument", false, [argument] {
    // The product configuration reads the flag store; a host that skipped the logger set-up gets
    // an empty one.
    norv::util::feature_flags::features::create_if_absent();
    return norv::installer::launch_updater_install_with_argument(argument, false);
  });
}

NORV_EXPORT bool launch_updater_install() {
  return guarded("launch_updater_install", false, [] {
    norv::util::feature_flags::features::create_if_absent();
    return norv::installer::launch_updater_install(false);
  });
}

NORV_EXPORT bool prepare_updater_folder() {
  return guarded("prepare_updater_folder", false, [] {
    return norv::installer::installer::fix_folder_permissions(norv::paths::program_data_root(), true);
  });
}

NORV_EXPORT win::BSTR SysAllocString(const char16_t* text) { return win::SysAllocString(text); }

NORV_EXPORT win::BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length) {
  return win::SysAllocStringLen(text, length);
}

NORV_EXPORT std::uint32_t SysStringLen(win::BSTR text) { return win::SysStringLen(text); }

NORV_EXPORT void SysFreeString(win::BSTR text) { win::SysFreeString(text); }
