// The product's and the device manager's registry values through a real installer object, and
// the device manager's event, held by a waiting standin-tool process as the running device
// manager would hold it.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/installer.h"
#include "installer/product_entries_test_access.h"
#include "standins/registry_json.h"
#include "standins/spawn.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"
#include "win/handles.h"
#include "win/synch.h"
#include "win/waits.h"

namespace norv::installer::test {
namespace {

using access = product_entries_test_access;
using spdlog::level::err;
using spdlog::level::info;

// The short HKLM form has to match the export's own key text, because values() passes this string
// to export_json and then indexes the result with it.
constexpr const char* kProductValuesKey = "HKLM\\SOFTWARE\\Norrvale\\NorvCorvidaPlus";
constexpr const char* kDeviceManagerValuesKey = "HKLM\\SOFTWARE\\Norrvale\\KZDevMgr";
// Has to equal the name the installer opens, since the event is found by name alone. With any
// difference the installer would find no event and return silently, and the waiting process would
// end with 1.
constexpr const char* kDeviceManagerEventText =
    "Global\\NDeviceManagerGlobal-{78DE2BD8-7691-4074-978A-C8833A1E668C}";

// Drives one installer, built with a null pipeline and default options, through the access
// forwarders, then compares the exported keys as whole JSON objects, so an unexpected extra value
// fails a test as well as a missing one.
class ProductRegistryValuesTest : public testing_support::SystemRootTest {
 protected:
  // The values of `key`, or null when the key does not exist.
  static nlohmann::json values(const std::string& key) {
    // The export reports a missing key by throwing, which becomes null here so that tests can
    // compare it. Only runtime_error is caught: a JSON library exception does not derive from it
    // and still fails the test.
    try {
      return standins::registry_json::export_json(key)[key];
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }
  // Takes the install folder first, the reverse of set_excluded_devices_path, which takes the
  // excluded-devices folder first.
  static nlohmann::json paths(const std::string& main_app, const std::string& excluded) {
    return {{"CorvidaExcludedDevicesPath", {{"sz", excluded}}},
            {"MainAppPath", {{"sz", main_app}}},
            {"AppName", {{"sz", "NorvCorvidaPlus.exe"}}}};
  }

  // Declared before installer_, so it also captures what the installer's construction logs; the
  // first test's check for an empty log covers that too.
  testing_support::LogCapture log_;
  const installer installer_{nullptr, install_options{}};
};

TEST_F(ProductRegistryValuesTest, BothKeysGetThePathsWithoutADeviceManagerRunning) {
  EXPECT_TRUE(access::set_excluded_devices_path(installer_, "D:\\P\\SharedSupportWin", "D:\\P"));
  EXPECT_EQ(values(kProductValuesKey), paths("D:\\P", "D:\\P\\SharedSupportWin"));
  EXPECT_EQ(values(kDeviceManagerValuesKey), paths("D:\\P", "D:\\P\\SharedSupportWin"));
  // Finding no event to open is not an error for the installer, so nothing is logged.
  EXPECT_TRUE(log_.empty());

  // Again with other folders: the values are replaced in place, other values of the keys stay.
  standins::registry_json::import_json({{kDeviceManagerValuesKey, {{"Own", {{"dword", 7}}}}}});
  EXPECT_TRUE(access::set_excluded_devices_path(installer_, "E:\\Q\\SharedSupportWin", "E:\\Q"));
  EXPECT_EQ(values(kProductValuesKey), paths("E:\\Q", "E:\\Q\\SharedSupportWin"));
  auto device_manager = paths("E:\\Q", "E:\\Q\\SharedSupportWin");
  // Only the device manager's key was given this value, so its expectation differs from the
  // product key's by this one entry.
  device_manager["Own"] = {{"dword", 7}};
  EXPECT_EQ(values(kDeviceManagerValuesKey), device_manager);
}

// The product key's MainAppPath decides for both keys: in the second case the device manager's key
// has a path of its own, yet neither key gets a version.
TEST_F(ProductRegistryValuesTest, TheVersionIsWrittenOnlyWhenTheProductKeyNamesTheInstallFolder) {
  struct Case {
    const char* name;
    nlohmann::json before;  // imported into the registry first
    bool written;
  } cases[] = {
      {"no keys", nlohmann::json::object(), false},
      {"only the device manager's key has MainAppPath",
       {{kDeviceManagerValuesKey, {{"MainAppPath", {{"sz", "D:\\P"}}}}}},
       false},
      {"an empty MainAppPath", {{kProductValuesKey, {{"MainAppPath", {{"sz", ""}}}}}}, false},
      {"the product's key has MainAppPath",
       {{kProductValuesKey, {{"MainAppPath", {{"sz", "D:\\P"}}}}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A root and a log capture for each case keep the keys and records of one case out of the
    // next, which the record count at the end of the loop relies on.
    testing_support::TempSystemRoot root;
    testing_support::LogCapture log;
    standins::registry_json::import_json(c.before);
    access::set_version_registry(installer_, "4.2.1");

    for (const auto& [key, application] :
         {std::pair{kProductValuesKey, "NorvCorvidaPlus"}, std::pair{kDeviceManagerValuesKey, "KZDevMgr"}}) {
      const auto key_values = values(key);
      if (c.written) {
        // Has to stop the test on null, because indexing a const null JSON value by name throws.
        ASSERT_TRUE(key_values.is_object()) << key;
        EXPECT_EQ(key_values["Version"], nlohmann::json({{"sz", "4.2.1"}})) << key;
        EXPECT_TRUE(log.contains(info, std::string("Set App Version for ") + application + ": 4.2.1\n"));
      } else {
        // A key that does not exist and a key without a version both count as not written.
        EXPECT_FALSE(key_values.is_object() && key_values.contains("Version")) << key;
        EXPECT_TRUE(log.contains(err, std::string("Registry entry not created for ") + application + "\n"));
      }
    }
    // One record per application, written or not.
    EXPECT_EQ(log.records().size(), 2u);
  }
}

TEST_F(ProductRegistryValuesTest, AfterThePathsTheVersionReachesBothKeys) {
  ASSERT_TRUE(access::set_excluded_devices_path(installer_, "D:\\P\\SharedSupportWin", "D:\\P"));
  access::set_version_registry(installer_, "4.2.1");
  auto expected = paths("D:\\P", "D:\\P\\SharedSupportWin");
  expected["Version"] = {{"sz", "4.2.1"}};
  EXPECT_EQ(values(kProductValuesKey), expected);
  EXPECT_EQ(values(kDeviceManagerValuesKey), expected);
}

// The device manager, as a standin-tool process that holds its event and ends with 0 once the
// event is set (with 1 when its wait runs out).
class device_manager_process {
 public:
  // The script is in place before the spawn, so the tool finds it when it starts.
  explicit device_manager_process(const testing_support::TempSystemRoot& root) {
    const auto program = root.install_tool("Program Files/Norrvale/KZDevMgr/kzdevmgr.exe");
    root.script("kzdevmgr.exe",
                {{"effects", {{{"wait_event", {{"name", kDeviceManagerEventText}, {"timeoutMs", 20000}}}}}}});
    started_ = standins::spawn(program, {}, {}, &info_);
  }
  // Termination does not wait for the process to end, hence the second wait before the handles are
  // closed. A process that has already ended passes both waits at once.
  ~device_manager_process() {
    if (!started_) return;
    if (win::WaitForSingleObject(info_.hProcess, 0) != win::WAIT_OBJECT_0)
      win::TerminateProcess(info_.hProcess, 1);
    win::WaitForSingleObject(info_.hProcess, 20000);
    win::CloseHandle(info_.hThread);
    win::CloseHandle(info_.hProcess);
  }
  // A copy would close the same two handles a second time.
  device_manager_process(const device_manager_process&) = delete;
  device_manager_process& operator=(const device_manager_process&) = delete;

  bool started() const { return started_; }
  // Whether the process holds the event now.
  static bool holds_event() {
    // Opens and never creates: creating would bring the event into being and make the answer true
    // without the process. The handle is closed at once so that this check does not keep the event
    // alive.
    const win::HANDLE event = win::OpenEventA(win::EVENT_MODIFY_STATE, win::FALSE, kDeviceManagerEventText);
    if (event == nullptr) return false;
    win::CloseHandle(event);
    return true;
  }
  // The exit code once the process ended within the generous wait, else nothing.
  std::optional<win::DWORD> exit_code() const {
    const auto limit = static_cast<win::DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(testing_support::kGenerousWait).count());
    // The code is read only after the process has ended, since Windows reports a placeholder code
    // for one that still runs.
    if (win::WaitForSingleObject(info_.hProcess, limit) != win::WAIT_OBJECT_0) return std::nullopt;
    win::DWORD code = 0;
    if (!win::GetExitCodeProcess(info_.hProcess, &code)) return std::nullopt;
    return code;
  }

 private:
  win::PROCESS_INFORMATION info_{};
  bool started_ = false;
};

TEST_F(ProductRegistryValuesTest, ARunningDeviceManagerSeesItsEventSet) {
  device_manager_process device_manager(root_);
  ASSERT_TRUE(device_manager.started());
  // Without this wait the installer could run before the process has created its event; the signal
  // would be lost and the process would time out.
  ASSERT_TRUE(testing_support::WaitUntil([] { return device_manager_process::holds_event(); }));

  EXPECT_TRUE(access::set_excluded_devices_path(installer_, "D:\\P\\SharedSupportWin", "D:\\P"));
  // 0 proves that the event was set, as a wait that ran out would give 1.
  EXPECT_EQ(device_manager.exit_code(), std::optional<win::DWORD>(0));
  EXPECT_EQ(values(kDeviceManagerValuesKey), paths("D:\\P", "D:\\P\\SharedSupportWin"));
}

TEST_F(ProductRegistryValuesTest, AnUnelevatedInstallerLogsEveryRefusedWriteAndGoesOn) {
  root_.run_as("bob");
  // Returns true even here, because the results of the registry calls are not looked at.
  EXPECT_TRUE(access::set_excluded_devices_path(installer_, "D:\\P\\SharedSupportWin", "D:\\P"));
  access::set_version_registry(installer_, "4.2.1");
  // Switched back before the keys are read, so the reads do not run as the refused user.
  root_.run_as("alice");
  EXPECT_TRUE(values(kProductValuesKey).is_null());
  EXPECT_TRUE(values(kDeviceManagerValuesKey).is_null());
  // Per key: the refused creation and the three refused values; then no version anywhere.
  std::size_t refused = 0;
  for (const auto& record : log_.records())
    if (record.level == err && record.text.find("(ret val 5)") != std::string::npos) ++refused;
  // Two keys with four refused calls each make 8. The version step finds no MainAppPath and
  // attempts no write, so it adds none.
  EXPECT_EQ(refused, 8u);
  EXPECT_TRUE(log_.contains(err, "Registry entry not created for NorvCorvidaPlus\n"));
  EXPECT_TRUE(log_.contains(err, "Registry entry not created for KZDevMgr\n"));
}

}  // namespace
}  // namespace norv::installer::test
