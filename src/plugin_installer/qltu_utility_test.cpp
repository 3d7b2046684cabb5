/*
 * Runs the shared plug-in installer utilities against a temporary system root and checks both what
 * they return and what they leave behind. The version, folder and deletion tests arrange real
 * files under that root, and the registry tests first create a key of their own. Many failures
 * give the same empty text, so the version tests also read the captured log to learn which branch
 * was taken. The registry tests set up and inspect values through the win:: calls directly, so a
 * result does not rest on the function under test alone. The formatter cases need no system root.
 */
#include "plugin_installer/qltu_utility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "standins/faults.h"
#include "testing/log_capture.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"
#include "win/known_folders.h"
#include "win/registry.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::SystemRootTest;
namespace payload = testing_support::plugin_payload;

class UtilityTest : public SystemRootTest {
 protected:
  // Must name the same file that GetIncomingPluginVersion builds from its data folder; otherwise
  // the cases would end in the "can't find the version file" branch instead of the one they aim
  // at.
  fs::path version_file() const { return payload::data_folder(root_.path()) / "Plugins/PlugInVersion.ini"; }
  static std::wstring wide(const fs::path& path) { return path.wstring(); }
};

TEST_F(UtilityTest, IncomingVersionIsTheFirstLineBehindTheKeyword) {
  struct Case {
    const char* content;
    const wchar_t* version;
    const char* error;  // the error record's beginning, or null
  };
  // A prefix only: the rejected text follows the bracket and differs from case to case.
  constexpr const char* kNoVersion = "GetIncomingPluginVersion: ERROR: [";
  // 14 characters of keyword, 5 of "1.70." and 200,000 digits with no line feed: the reader fills
  // its 4096 bytes, finds no line end and gives up. The string must outlive the table, which holds
  // only its c_str().
  const std::string overlong = "PlugInVersion=1.70." + std::string(200'000, '4');
  // The version is cut by position, not from where the keyword was found. In "v:
  // PlugInVersion=1.70.4" the first 14 characters are "v: PlugInVersi", so "on=1.70.4" is left and
  // fails the three-number check. In the "[Version]" case the keyword stands on the second line,
  // which is not looked at.
  const Case cases[] = {
      {"PlugInVersion=1.70.4\n", L"1.70.4", nullptr},
      {"PlugInVersion=1.70.4\r\nsecond line\r\n", L"1.70.4", nullptr},
      {"PlugInVersion=2.00.52", L"2.00.52", nullptr},
      {"[Version]\nPlugInVersion=1.70.4\n", L"",
       "GetIncomingPluginVersion: ERROR: Not found keyword=[PlugInVersion=]"},
      {"", L"", "GetIncomingPluginVersion: ERROR: Failed ReadString()"},
      // A first line that does not end within 4 KiB is not read on.
      {overlong.c_str(), L"", "GetIncomingPluginVersion: ERROR: Failed ReadString()"},
      // Only a value of exactly three numbers is a version: what every plug-in's comparison can use.
      {"PlugInVersion=1.70.4  ", L"", kNoVersion},
      {"PlugInVersion=1.70", L"", kNoVersion},
      {"PlugInVersion=latest", L"", kNoVersion},
      {"PlugInVersion=1.70.4.0", L"", kNoVersion},
      {"PlugInVersion=1.70.-4", L"", kNoVersion},
      {"PlugInVersion=1.70.1234567890", L"", kNoVersion},
      {"\xEF\xBB\xBFPlugInVersion=1.70.4", L"", kNoVersion},  // a byte-order mark
      // The keyword after other text counts; the version is the line without its first 14 characters.
      {"v: PlugInVersion=1.70.4", L"", kNoVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content).substr(0, 40));
    root_.write_file(fs::relative(version_file(), root_.path()), c.content);
    // A fresh capture for each case, so that the count below covers this one call.
    LogCapture log;
    EXPECT_EQ(GetIncomingPluginVersion(), c.version);
    // One error per failed read: the empty version that follows a failure must not be reported a
    // second time by the three-number check.
    EXPECT_EQ(log.matching("ERROR").size(), c.error ? 1u : 0u);
    if (c.error) {
      EXPECT_TRUE(log.contains_prefix(spdlog::level::err, c.error));
    }
  }

  fs::remove(version_file());
  LogCapture log;
  EXPECT_EQ(GetIncomingPluginVersion(), L"");
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "ERROR: GetIncomingPluginVersion: can't find the version file at this path: [" +
                               version_file().string() + "]\n"));
}

// The version decides what root replaces: it is read only from a regular file no other account
// could have put there or changed, never opened when it is anything else (a FIFO would hold the run
// for good), never followed through a link.
TEST_F(UtilityTest, IncomingVersionIsReadOnlyFromAPayloadFileRootAloneCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  constexpr uid_t kNobody = 65534;
  // Holds a well-formed version, so the link case can fail only because of the link. 1.60.0
  // differs from the good file's 1.70.4, so a wrongly accepted file would show in the result.
  const fs::path elsewhere = root_.write_file("elsewhere.ini", "PlugInVersion=1.60.0\n");
  root_.write_file(fs::relative(version_file(), root_.path()), "PlugInVersion=1.70.4\n");
  ASSERT_EQ(GetIncomingPluginVersion(), L"1.70.4");  // the folders on the way pass
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> arrange;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
      {"another account's file",
       [](const fs::path& file) {
         // The temporary stream closes at the end of this statement, so the text is in the file
         // before its owner changes.
         std::ofstream(file) << "PlugInVersion=1.60.0\n";
         ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
       }},
      {"a file others may write",
       [](const fs::path& file) {
         std::ofstream(file) << "PlugInVersion=1.60.0\n";
         // Set explicitly, because the umask may take the write bits away when the file is
         // created.
         fs::permissions(file, fs::perms(0666));
       }},
      {"a link", [&](const fs::path& file) { fs::create_symlink(elsewhere, file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case first: mkfifo and create_symlink fail on an existing name, and
    // writing to a link would change its target. Removing a link leaves elsewhere.ini in place.
    fs::remove(version_file());
    c.arrange(version_file());
    LogCapture log;
    EXPECT_EQ(GetIncomingPluginVersion(), L"");
    // The refusal record proves that the payload check turned the file down; an empty version
    // alone would also come from a missing file.
    EXPECT_EQ(log.matching("Payload check: refused " + version_file().string()).size(), 1u);
  }
}

TEST_F(UtilityTest, SpecialDirectoryAndFileDeletion) {
  EXPECT_EQ(GetSpecialDirectory(win::CSIDL_COMMON_APPDATA), wide(root_ / "ProgramData"));

  // Created after the GetSpecialDirectory call, whose own records would otherwise add to the count
  // of two below.
  LogCapture log;
  EXPECT_TRUE(DeleteFileIfItExists(wide(root_ / "absent.txt")));
  EXPECT_TRUE(DeleteFileIfItExists(L""));
  EXPECT_EQ(log.records().size(), 2u);  // the entry texts only

  const fs::path file = root_.write_file("f/file.txt", "x");
  EXPECT_TRUE(DeleteFileIfItExists(wide(file)));
  EXPECT_FALSE(fs::exists(file));

  root_.write_file("full/inner.txt", "x");
  EXPECT_FALSE(DeleteFileIfItExists(wide(root_ / "full")));  // a folder that is not empty
  const fs::path held = root_.write_file("f/held.txt", "x");
  // Makes the deletion of held.txt fail while `armed` is in scope, which gives a failing removal
  // of an ordinary file without relying on permissions.
  const auto armed = standins::faults::arm(standins::faults::file_delete, {.match = "*/held.txt"});
  EXPECT_FALSE(DeleteFileIfItExists(wide(held)));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(log.contains(spdlog::level::err, "DeleteFileIfItExists(): Error case\n"));
}

class RegistryStringTest : public SystemRootTest {
 protected:
  static constexpr const wchar_t* kKey = L"SOFTWARE\\Norrvale\\Test";
  // The key has to exist beforehand, since WriteRegistryString does not create one. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                   &key, nullptr),
              0);
    win::RegCloseKey(key);
  }
  // Goes past WriteRegistryString, and takes a std::wstring so that a text with a NUL inside, such
  // as the 7 units of "one\0two", can be passed whole.
  static void set(const wchar_t* name, const std::wstring& text) {
    ASSERT_EQ(win::RegSetKeyValueW(win::HKEY_LOCAL_MACHINE, kKey, name, win::REG_SZ, text.c_str(),
                                   standins::reg_sz_bytes(text)),
              0);
  }
  static void set_binary(const wchar_t* name, std::size_t bytes) {
    const std::string data(bytes, '\x7F');
    ASSERT_EQ(win::RegSetKeyValueW(win::HKEY_LOCAL_MACHINE, kKey, name, win::REG_BINARY, data.data(),
                                   static_cast<win::DWORD>(bytes)),
              0);
  }
  // Asks for presence without fetching data, so it also finds values too large for the utilities'
  // buffers. A key that cannot be opened counts as absent.
  static bool exists(const wchar_t* name) {
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kKey, 0, win::KEY_READ, &key) != 0) return false;
    const bool found =
        win::RegQueryValueExW(key, name, nullptr, nullptr, static_cast<win::BYTE*>(nullptr), nullptr) == 0;
    win::RegCloseKey(key);
    return found;
  }
};

// The limit includes the terminating NUL: 259 characters and the NUL fill the 260 units exactly,
// while 300 characters do not fit and read as empty.
TEST_F(RegistryStringTest, ReadsFitIn260UnitsAndWritesNeverCreateAKey) {
  set(L"Fits", std::wstring(259, L'a'));
  set(L"TooLong", std::wstring(300, L'b'));
  set(L"Embedded", std::wstring(L"one\0two", 7));
  EXPECT_EQ(ReadRegistryString(win::HKEY_LOCAL_MACHINE, kKey, L"Fits"), std::wstring(259, L'a'));
  EXPECT_EQ(ReadRegistryString(win::HKEY_LOCAL_MACHINE, kKey, L"TooLong"), L"");
  EXPECT_EQ(ReadRegistryString(win::HKEY_LOCAL_MACHINE, kKey, L"Embedded"), L"one");
  EXPECT_EQ(ReadRegistryString(win::HKEY_LOCAL_MACHINE, kKey, L"Absent"), L"");
  EXPECT_EQ(ReadRegistryString(win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norrvale\\Absent", L"Fits"), L"");

  EXPECT_TRUE(WriteRegistryString(win::HKEY_LOCAL_MACHINE, kKey, L"Written", L"C:\\caf\u00e9"));
  EXPECT_EQ(ReadRegistryString(win::HKEY_LOCAL_MACHINE, kKey, L"Written"), L"C:\\caf\u00e9");
  EXPECT_FALSE(WriteRegistryString(win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norrvale\\New", L"Written", L"x"));
  win::HKEY key = nullptr;
  // The refused write must not have left the key behind, so opening it has to fail, and there is
  // no handle to close.
  EXPECT_NE(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norrvale\\New", 0, win::KEY_READ, &key),
            0);
}

TEST_F(RegistryStringTest, DeletesOnlyWhatTheBufferCanHold) {
  set(L"Short", L"value");
  set(L"Long", std::wstring(300, L'c'));
  set_binary(L"SmallBinary", 16);
  set_binary(L"LargeBinary", 300);

  // The last argument picks the query buffer: 0 for a string value, 1 for a binary one.
  EXPECT_TRUE(DeleteRegistryValue(win::HKEY_LOCAL_MACHINE, kKey, L"Short", 0));
  EXPECT_FALSE(exists(L"Short"));
  EXPECT_TRUE(DeleteRegistryValue(win::HKEY_LOCAL_MACHINE, kKey, L"Short", 0));  // absent now
  EXPECT_TRUE(DeleteRegistryValue(win::HKEY_LOCAL_MACHINE, kKey, L"Long", 0));
  EXPECT_TRUE(exists(L"Long"));  // too long to read: counted as gone, left in place
  EXPECT_TRUE(DeleteRegistryValue(win::HKEY_LOCAL_MACHINE, kKey, L"SmallBinary", 1));
  EXPECT_FALSE(exists(L"SmallBinary"));
  EXPECT_TRUE(DeleteRegistryValue(win::HKEY_LOCAL_MACHINE, kKey, L"LargeBinary", 1));
  EXPECT_TRUE(exists(L"LargeBinary"));

  // A missing key gives false, whereas a missing value in an existing key gave true above.
  EXPECT_FALSE(DeleteRegistryValue(win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norrvale\\Absent", L"Short", 0));
  // A key the account may not open for writing.
  root_.run_as("bob");
  // "Long" is still there from the earlier call. Had the key opened for writing, the value would
  // again count as gone and give true, so false shows that the open itself was refused.
  EXPECT_FALSE(DeleteRegistryValue(win::HKEY_LOCAL_MACHINE, kKey, L"Long", 0));
  EXPECT_TRUE(exists(L"Long"));
}

TEST(FormatWideString, WindowsConventions) {
  const std::wstring long_text(5000, L'x');
  // Stays 0 only if "%n" stores nothing; an honoured "%n" after "abc" would store 3.
  int written = 0;
  struct Case {
    // A callable for each case, because the variadic arguments differ in number and type.
    std::function<std::wstring()> format;
    std::wstring expected;
  };
  const Case cases[] = {
      {[] { return FormatWideString(L"%s|%ls", L"wide", L"caf\u00e9"); }, L"wide|caf\u00e9"},
      {[] { return FormatWideString(L"%S", "caf\xC3\xA9"); }, L"caf\u00e9"},
      {[] { return FormatWideString(L"%ld %lu", -5, 7u); }, L"-5 7"},
      {[] { return FormatWideString(L"%I64d", static_cast<std::int64_t>(1) << 40); }, L"1099511627776"},
      {[] { return FormatWideString(L"%p", reinterpret_cast<void*>(0x1234)); }, L"0000000000001234"},
      {[&] { return FormatWideString(L"%s.", long_text.c_str()); }, long_text + L"."},
      {[&] { return FormatWideString(L"abc%n", &written); }, L""},
      {[] { return FormatWideString(L"trailing %"); }, L""},
      {[] { return FormatWideString(L"%s", L""); }, L""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].format(), cases[i].expected);
  }
  EXPECT_EQ(written, 0);
}

}  // namespace
