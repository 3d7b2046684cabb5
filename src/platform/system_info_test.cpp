/*
 * Checks the SystemInfo answers and sha256Hex on a simulated machine. Tests shape that machine
 * through its record, the registry, an identity variable or an armed fault, then compare the
 * returned text and often the captured log lines. Values are changed between calls within one
 * test, so the operations must read them afresh each time.
 */
#include "platform/system_info.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/machine_record_patch.h"
#include "testing/log_capture.h"
#include "platform/registry/registry.h"
#include "standins/faults.h"
#include "standins/identity.h"
#include "testing/temp_system_root.h"

namespace {

using norv::platform::sha256Hex;
using norv::platform::SystemInfo;
using norv::platform::testing::patch_machine_record;

// The capture is a member, so each test starts with an empty log, and lines then add up until the
// test ends. Checks that the log is empty therefore cover everything the test has done so far.
class SystemInfoTest : public testing_support::SystemRootTest {
 protected:
  testing_support::LogCapture log_;
};

TEST_F(SystemInfoTest, DigestTextIsSixtyFourLowercaseDigits) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length 3 keeps the zero byte and what follows it. Code that stopped at the zero
  // would digest just "a", which the next check rules out.
  EXPECT_EQ(sha256Hex(std::string("a\0b", 3)).size(), 64u);
  EXPECT_NE(sha256Hex(std::string("a\0b", 3)), sha256Hex("a"));
}

TEST_F(SystemInfoTest, MachineIdDigestsNameAndSerialBytes) {
  patch_machine_record({{"computerName", "AB"}, {"volumes", {{"C:", 0x12345678}}}});
  // SHA-256 of 41 00 42 00 78 56 34 12.
  EXPECT_EQ(SystemInfo::GetMachineId(), "88c41fa49e27c9110a3d1588e225585461275ef5a4123fec435337cbe0f6f98f");

  // Fifteen characters are the most that fit beside the terminating null in the 16-element buffer;
  // the sixteenth, below, makes the name call fail.
  patch_machine_record({{"computerName", "ABCDEFGHIJKLMNO"}});
  EXPECT_TRUE(SystemInfo::GetMachineId().has_value());
  patch_machine_record({{"computerName", "ABCDEFGHIJKLMNOP"}});
  EXPECT_FALSE(SystemInfo::GetMachineId().has_value());
  // C has no readable serial while D has one: the id must come back empty rather than use another
  // drive.
  patch_machine_record({{"computerName", "AB"}, {"volumes", {{"C:", nullptr}, {"D:", 5}}}});
  EXPECT_FALSE(SystemInfo::GetMachineId().has_value());
  // Covers the failed calls above as well, since GetMachineId reports failure through its result
  // alone.
  EXPECT_TRUE(log_.empty());
}

TEST_F(SystemInfoTest, VolumeSerialText) {
  // The two ends of the 32-bit range. Zero must stay a real answer, and 4294967295 would come out
  // as -1 if the serial were treated as signed.
  patch_machine_record({{"volumes", {{"C:", 0}, {"D:", 4294967295u}}}});
  EXPECT_EQ(SystemInfo::GetVolumeSerial(L"C:\\"), "0");
  EXPECT_EQ(SystemInfo::GetVolumeSerial(L"d:\\"), "4294967295");
  // A path inside the folder that stands for drive D yields D's serial, so a plain folder path
  // works as well as a drive root.
  EXPECT_EQ(SystemInfo::GetVolumeSerial((root_ / ".drives/D/x").wstring()), "4294967295");
  // Has to come before the unknown drive E, whose failure writes the error line checked below.
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(SystemInfo::GetVolumeSerial(L"E:\\"), "");
  EXPECT_TRUE(log_.contains(spdlog::level::err, "platform::GetVolumeSerial GetVolumeInformationW failed"));
}

TEST_F(SystemInfoTest, MachineSerialIsTheSerialOfTheWindowsVolume) {
  // 305419896 is 0x12345678 in decimal.
  patch_machine_record({{"volumes", {{"C:", 305419896}}}});
  // The simulated Windows folder lies directly in the test root, so cutting off its last element
  // leaves the root and a slash.
  EXPECT_EQ(SystemInfo::GetWinDirectory(), root_.path().wstring() + L"/");
  EXPECT_EQ(SystemInfo::GetMachineSerial(), "305419896");
  EXPECT_TRUE(log_.contains(spdlog::level::info, "platform::GetMachineSerial " + root_.path().string() +
                                                     "/ serial number:305419896"));
}

TEST_F(SystemInfoTest, OsVersionByReleaseAndBuildValues) {
  // 6.4 and 10.0 share the "10.0." form, whose build and revision come from the registry values
  // the test root starts with. 6.0 lies below the oldest named release and gives empty text.
  struct Case {
    int major, minor;
    std::string expected;
  } cases[] = {{10, 0, "10.0.19045.0"}, {6, 4, "10.0.19045.0"}, {6, 3, "8.1"},
               {6, 2, "8.0"},           {6, 1, "7.0"},          {6, 0, ""}};
  for (const auto& c : cases) {
    patch_machine_record({{"os", {{"major", c.major}, {"minor", c.minor}, {"servicePackMajor", 0}}}});
    EXPECT_EQ(SystemInfo::OSVersion(), c.expected) << c.major << "." << c.minor;
  }
  // The loop ended on 6.0, for which the registry is not read, so the version must go back to 10.0
  // before the new build values can show.
  patch_machine_record({{"os", {{"major", 10}, {"minor", 0}}}});
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  ASSERT_TRUE(norv::util::registry::set_registry_string(key, "CurrentBuild", "22631", false));
  ASSERT_TRUE(norv::util::registry::set_registry_dword(key, "UBR", 4602, false));
  EXPECT_EQ(SystemInfo::OSVersion(), "10.0.22631.4602");
}

TEST_F(SystemInfoTest, OsVersionIsEmptyWhenABuildValueIsMissing) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // UBR goes first, while CurrentBuild is still there, because OSVersion reads CurrentBuild first
  // and stops if it is missing. Deleting them the other way round would never reach the UBR error.
  norv::util::registry::delete_registry_value(key, "UBR");
  EXPECT_EQ(SystemInfo::OSVersion(), "");
  EXPECT_TRUE(log_.contains(
      spdlog::level::err, "Failed to get registry DWORD for UBR. Error: Failed to retrieve registry value"));
  norv::util::registry::delete_registry_value(key, "CurrentBuild");
  EXPECT_EQ(SystemInfo::OSVersion(), "");
  EXPECT_TRUE(log_.contains(
      spdlog::level::err,
      "Failed to get registry string for CurrentBuild. Error: Failed to retrieve registry value"));
}

TEST_F(SystemInfoTest, CountryRegionOfADesktopProcessIsItsOwnUsers) {
  ASSERT_TRUE(norv::util::registry::set_registry_string(
      "HKEY_CURRENT_USER\\Control Panel\\International\\Geo", "Name", "DE", false));
  EXPECT_EQ(SystemInfo::getCountryRegion(), "DE");
  // Error 6 is Windows' invalid handle: there is no usable user token here, yet the lookup goes on
  // and succeeds.
  EXPECT_TRUE(log_.contains(spdlog::level::err, "[getCountryRegion] Failed to duplicate the token: GLE: 6"));
  EXPECT_TRUE(
      log_.contains(spdlog::level::debug, "[country_region] New API is supported. Fetching the region..."));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "[country_region] Resulting country code is 'DE'"));
}

TEST_F(SystemInfoTest, CountryRegionOfAServiceIsTheConsoleUsers) {
  ASSERT_TRUE(norv::util::registry::set_registry_string(
      "HKEY_CURRENT_USER\\Control Panel\\International\\Geo", "Name", "FR", false));
  // SYSTEM's own hive holds no location: the answer can only come from alice's.
  setenv("NORV_IDENTITY", "SYSTEM", 1);
  const std::string region = SystemInfo::getCountryRegion();
  // The variable holds for the whole process, so it is cleared before the account check below and
  // before other tests run.
  unsetenv("NORV_IDENTITY");
  EXPECT_EQ(region, "FR");
  EXPECT_TRUE(
      log_.contains_prefix(spdlog::level::info, "Tried to impersonate thread. Result: SUCCESS. Err: "));
  EXPECT_TRUE(
      log_.contains_prefix(spdlog::level::info, "Tried to revert the impersonation. Result: SUCCESS. Err: "));
  EXPECT_EQ(standins::effective_account().name, "alice");  // the thread is itself again
}

TEST_F(SystemInfoTest, CountryRegionFailures) {
  {
    // Hiding one of the two functions is enough, as the lookup needs both. The fault must end with
    // this block, because the next case has to get as far as calling them.
    const auto hidden = standins::faults::arm(standins::faults::geo_missing, {.match = "GetGeoInfoEx"});
    EXPECT_EQ(SystemInfo::getCountryRegion(), "");
    EXPECT_TRUE(
        log_.contains(spdlog::level::err, "[country_region] New API is not supported on this system."));
  }

  // Without the stored name the size query finds nothing, so the lookup stops at its first step;
  // error 2 is Windows' file not found.
  norv::util::registry::delete_registry_value("HKEY_CURRENT_USER\\Control Panel\\International\\Geo", "Name");
  EXPECT_EQ(SystemInfo::getCountryRegion(), "");
  EXPECT_TRUE(
      log_.contains(spdlog::level::err,
                    "[country_region] Invalid buffer size for get user default geo name. Error code 2"));
}

TEST_F(SystemInfoTest, PlatformNameIsWin) { EXPECT_EQ(SystemInfo::PlatformName(), "win"); }

}  // namespace
