#include "platform/platform_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/co_guard.h"
#include "platform/machine_record_patch.h"
#include "platform/make_link.h"
#include "testing/log_capture.h"
#include "platform/text_conversion.h"
#include "standins/faults.h"
#include "standins/identity.h"
#include "testing/temp_system_root.h"
#include "win/com.h"
#include "win/crt_files.h"
#include "win/shell_link.h"

namespace {

namespace up = norv::util::platform;
using norv::platform::testing::patch_machine_record;

class PlatformUtils : public testing_support::SystemRootTest {
 protected:
  // A thread account set by one test would change the user name seen by the next, so the override
  // is removed.
  void TearDown() override { standins::set_thread_account(std::nullopt); }
  testing_support::LogCapture log_;
};

TEST_F(PlatformUtils, ProcessFiguresAndTimestamp) {
  EXPECT_EQ(up::current_process_id(), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(up::processor_count(), static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  using namespace std::chrono;
  // The 999 milliseconds show that the fraction is cut off: the text ends in 05, not 06.
  const auto time = sys_days{year{2024} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{999};
  EXPECT_EQ(up::utc_timestamp(time), "20240102T030405");
  // Eight digits for the date, the letter T and six digits for the time make 15.
  EXPECT_EQ(up::utc_timestamp().size(), 15u);
}

TEST_F(PlatformUtils, TextConversionsGiveEmptyTextForInvalidInput) {
  EXPECT_EQ(up::utf8_to_wide("gr\xC3\xBC\xC3\x9F"), L"grüß");
  EXPECT_EQ(up::wide_to_utf8(L"grüß"), "gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(up::utf8_to_wide("\xC0\xAF"), L"");      // overlong
  EXPECT_EQ(up::utf8_to_wide("\xED\xA0\x80"), L"");  // encoded surrogate
  // A lone surrogate is not a character and has no valid UTF-8 form, so the whole result is empty.
  EXPECT_EQ(up::wide_to_utf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "");
  EXPECT_EQ(up::wide_to_utf8(static_cast<const wchar_t*>(nullptr)), "");
}

TEST_F(PlatformUtils, ChangeModeTogglesReadOnly) {
  const auto file = root_.write_file("Program Files/f.txt", "x");
  // Read-only comes first because the new file is already writable; the later switch back then
  // proves a real change.
  EXPECT_EQ(up::change_mode(file.string(), win::_S_IREAD), 0);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::none);
  EXPECT_EQ(up::change_mode(file.string(), win::_S_IWRITE), 0);
  EXPECT_NE(std::filesystem::status(file).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::none);
  EXPECT_EQ(up::change_mode((root_ / "missing").string(), win::_S_IWRITE), ENOENT);
}

TEST_F(PlatformUtils, CoGuardBalancesNestedInitialisation) {
  // COM initialisation counts per thread, so a fresh thread starts at zero and leaves the test
  // thread's state alone.
  std::thread([] {
    {
      const up::co_guard outer("outer");
      // The second initialisation on a thread returns 0x1 (S_FALSE), which still counts as success
      // and needs its own uninitialise call. The guards are destroyed in reverse order, inner
      // before outer.
      const up::co_guard inner("inner");
      EXPECT_TRUE(outer.initialized());
      EXPECT_TRUE(inner.initialized());
    }
    void* object = nullptr;
    // With both guards gone the count must be back at zero, so creating an object fails; one
    // missing uninitialise call would let it succeed.
    EXPECT_EQ(win::CoCreateInstance(win::CLSID_ShellLink, nullptr, win::CLSCTX_INPROC_SERVER,
                                    win::IID_IShellLinkW, &object),
              win::CO_E_NOTINITIALIZED);
  }).join();
  // Read after the join, when the thread has written its last line.
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "outer: CoInitialize result (hr=0x0)\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "inner: CoInitialize result (hr=0x1)\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "inner: CoUninitialize\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "outer: CoUninitialize\n"));
}

TEST_F(PlatformUtils, MakeLinkWritesTargetFolderAndAppId) {
  const auto target = root_ / "Program Files/NorvCorvidaPlus/norvcorvidaplus.exe";
  const auto link = root_ / "Users/Public/Desktop/Corvida+.lnk";
  ASSERT_TRUE(up::make_link(target.string(), link.string(), "Norrvale.CorvidaPlus"));
  std::ifstream in(link);
  std::stringstream content;
  content << in.rdbuf();
  // The working folder is not passed in: it is the parent folder of the target.
  EXPECT_EQ(content.str(), "[NorvShellLink]\nTarget=" + target.string() + "\nWorkingDirectory=" +
                               target.parent_path().string() + "\nAppUserModelID=Norrvale.CorvidaPlus\n");
}

TEST_F(PlatformUtils, MakeLinkStopsAtTheFirstFailingStep) {
  const auto target = (root_ / "Program Files/app").string();
  // Each row breaks a different input: no application id, no link path, and a link in a folder
  // that does not exist. The last gives 0x80070003, the HRESULT form of the Windows error for a
  // path not found.
  struct Case {
    std::string link, app_id, logged;
  } cases[] = {
      {(root_ / "Users/Public/Desktop/a.lnk").string(), "", "Operation failed: 0x80004005\n"},
      {"", "Norrvale.App", "Operation failed: 0x80004005\n"},
      {(root_ / "no/such/folder/b.lnk").string(), "Norrvale.App", "Operation failed: 0x80070003\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(up::make_link(target, c.link, c.app_id)) << c.link;
    EXPECT_TRUE(log_.contains(spdlog::level::warn, c.logged)) << c.logged;
    // An empty link path names no file that could be looked for.
    if (!c.link.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.link));
    }
  }
}

TEST_F(PlatformUtils, KnownFolders) {
  EXPECT_EQ(up::get_known_folder_path(win::FOLDERID_ProgramFiles, nullptr),
            (root_ / "Program Files").string());
  EXPECT_EQ(up::get_known_folder_path(win::FOLDERID_System, nullptr), (root_ / "Windows/System32").string());
  // An id that matches no folder takes the ordinary failure route: empty text and a warning with
  // the general failure code.
  EXPECT_EQ(up::get_known_folder_path(win::KNOWNFOLDERID{static_cast<win::KnownFolder>(999)}, nullptr), "");
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "SHGetKnownFolderPath failed (hr=0x80004005)\n"));
}

TEST_F(PlatformUtils, AKnownFolderFaultGivesItsHresultForThatFolderOnly) {
  // The fault matches one folder name and carries its own code, 0x80070005 (access denied), so the
  // log must show that code while the local folder still resolves.
  const auto refused =
      standins::faults::arm(standins::faults::knownfolder, {.match = "RoamingAppData", .error = 0x80070005u});
  EXPECT_EQ(up::get_known_folder_path(win::FOLDERID_RoamingAppData, nullptr), "");
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "SHGetKnownFolderPath failed (hr=0x80070005)\n"));
  EXPECT_EQ(up::get_known_folder_path(win::FOLDERID_LocalAppData, nullptr),
            (root_ / "Users/alice/AppData/Local").string());
  // Without an error of its own the fault reports 0x80004005, and with times set to 1 it is used
  // up by the first lookup, so the second one succeeds.
  const auto usual =
      standins::faults::arm(standins::faults::knownfolder, {.match = "ProgramData", .times = 1});
  EXPECT_EQ(up::get_known_folder_path(win::FOLDERID_ProgramData, nullptr), "");
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "SHGetKnownFolderPath failed (hr=0x80004005)\n"));
  EXPECT_EQ(up::get_known_folder_path(win::FOLDERID_ProgramData, nullptr), (root_ / "ProgramData").string());
}

TEST_F(PlatformUtils, UsernameIsTheConsoleUserElseTheThreadsAccount) {
  EXPECT_EQ(up::username(), "alice");
  // The console now belongs to bob while the process still runs as alice, so "bob" can only come
  // from the session.
  patch_machine_record(
      {{"sessions", nlohmann::json::parse(R"([{"id":1,"state":"active","user":"bob","console":true}])")}});
  EXPECT_EQ(up::username(), "bob");

  // No session is marked as the console here, so the lookup logs an error and the name comes from
  // the thread's account set on the next line.
  patch_machine_record({{"sessions", nlohmann::json::parse(R"([{"id":0,"state":"disconnected"}])")}});
  standins::set_thread_account("bob");
  EXPECT_EQ(up::username(), "bob");
  EXPECT_TRUE(log_.contains(spdlog::level::err, "WTSGetActiveConsoleSessionId() says no current console!\n"));

  // A console session exists but has no user, so it gives no name. The thread account is cleared
  // as well, which leaves only the process's own.
  patch_machine_record(
      {{"sessions", nlohmann::json::parse(R"([{"id":1,"state":"disconnected","console":true}])")}});
  standins::set_thread_account(std::nullopt);
  EXPECT_EQ(up::username(), "alice");  // nobody at the console: the process's own account
}

}  // namespace
