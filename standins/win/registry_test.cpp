/*
 * Exercises the registry functions end to end against a real SQLite file, with `SystemRootTest`
 * supplying the system root the tests run in. Calls go through the public Reg* functions and come
 * back as error codes, sizes and bytes, so the tests pin down what callers see, not how rows are
 * stored. Sizes of string data are counted in UTF-16 bytes, two per unit, whatever the width of
 * wchar_t. The account a call runs as is per-thread state, which some tests switch and the fixture
 * resets. The later tests turn to key ids, the upgrade of an older database, and writers in
 * several processes and threads.
 */
#include "win/registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "standins/identity.h"
#include "testing/temp_system_root.h"
#include "win/last_error.h"

namespace {

using namespace win;

class RegistryTest : public testing_support::SystemRootTest {
 protected:
  // The account belongs to the thread, not to the fixture. A test may end, or stop at a failed
  // ASSERT, while it is still "bob", and the next test on this thread would then start as that
  // user.
  void TearDown() override { standins::set_thread_account(std::nullopt); }

  // The byte count comes from `reg_sz_bytes`, because sizeof(wchar_t) would give the wrong size
  // where wchar_t is wider than a UTF-16 unit. A failed ASSERT here leaves only this helper; the
  // calling test goes on with the failure recorded.
  static void set_string(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& text,
                         DWORD type = REG_SZ) {
    ASSERT_EQ(RegSetKeyValueW(root, key, name, type, text.c_str(), standins::reg_sz_bytes(text)),
              ERROR_SUCCESS);
  }
  static void set_dword(HKEY root, const wchar_t* key, const wchar_t* name, DWORD number) {
    ASSERT_EQ(RegSetKeyValueW(root, key, name, REG_DWORD, &number, sizeof number), ERROR_SUCCESS);
  }
  // Returns the code instead of asserting it, so the same helper serves tests that expect a
  // failure. The zeroed buffer keeps `out` a terminated string even when a failing call writes
  // nothing.
  static LONG get_string(HKEY root, const wchar_t* key, const wchar_t* name, std::wstring& out) {
    wchar_t buffer[512] = {};
    // In bytes of UTF-16: 512 units of 2 bytes each, not sizeof buffer.
    DWORD size = 1024;
    const LONG rc = RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size);
    out = buffer;
    return rc;
  }
  // The type flag makes a value of another type an error, so success also proves that the value is
  // a REG_DWORD.
  static LONG get_dword(HKEY root, const wchar_t* key, const wchar_t* name, DWORD& out) {
    DWORD size = sizeof out;
    return RegGetValueW(root, key, name, RRF_RT_REG_DWORD, nullptr, &out, &size);
  }
};

TEST_F(RegistryTest, FreshRootHoldsTheSeedValues) {
  std::wstring build;
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                       L"CurrentBuild", build),
            ERROR_SUCCESS);
  EXPECT_EQ(build, L"19045");
  // Starts at a value other than the expected 0, so the check below fails if the call reports
  // success without writing.
  DWORD ubr = 7;
  EXPECT_EQ(get_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR", ubr),
            ERROR_SUCCESS);
  EXPECT_EQ(ubr, 0u);
  std::wstring geo, user;
  EXPECT_EQ(get_string(HKEY_CURRENT_USER, L"Control Panel\\International\\Geo", L"Name", geo), ERROR_SUCCESS);
  EXPECT_EQ(geo, L"US");
  EXPECT_EQ(get_string(HKEY_USERS, L"S-1-5-21-1000-1000-1000-1001\\Volatile Environment", L"USERNAME", user),
            ERROR_SUCCESS);
  EXPECT_EQ(user, L"alice");
  HKEY key = nullptr;
  for (const wchar_t* hive : {L".DEFAULT", L"S-1-5-18"}) {
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, hive, 0, KEY_READ, &key), ERROR_SUCCESS) << hive;
    RegCloseKey(key);
  }
}

// The letter Ü/ü is there to prove that the case folding covers more than ASCII. Keys and values
// are both looked up by folded name while enumeration returns the spelling first stored.
TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\Ürün", L"DisplayName", L"first");
  std::wstring text;
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, L"software\\VENDOR\\üRÜN", L"DISPLAYNAME", text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"first");

  // A rewrite under another spelling changes the data, not the stored names.
  set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VENDOR\\ÜRÜN", L"displayname", L"second");
  HKEY key = nullptr;
  // A key's stored spelling shows only when its parent is enumerated, so SOFTWARE is opened and
  // searched for "Vendor". Had the second write replaced the name, the list would hold "VENDOR"
  // instead.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
  wchar_t name[256];
  bool found = false;
  for (DWORD i = 0;; ++i) {
    // Set again on every pass because the size goes both ways: capacity in characters on entry,
    // length of the name on return. Left alone, a short name would shrink the room for the next
    // one.
    DWORD size = 256;
    const LONG rc = RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    // The end of the list is the only code that may stop the loop; the ASSERT below turns any
    // other error into a failure instead of a silent "not found".
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    found = found || std::wstring(name) == L"Vendor";
  }
  EXPECT_TRUE(found);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\vendor\\ürün", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD size = 256;
  // Index 0 is the single value of the key. A second entry is not expected, since the rewrite hits
  // the same (key, fold) row.
  ASSERT_EQ(RegEnumValueW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name), L"DisplayName");
  EXPECT_EQ(get_string(key, nullptr, L"displayNAME", text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"second");
  RegCloseKey(key);
}

TEST_F(RegistryTest, ErrorNumbersOfTheCommonFailures) {
  set_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", L"Number", 0x11223344);
  set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", L"Text", L"hello");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  // The functions return their error directly; this checks that the same number is left in the
  // thread's last error too.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"\\SOFTWARE", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
  // One character over the 255 that a key name may have, so the name is rejected as a bad
  // parameter and not reported as missing.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::wstring(256, L'k').c_str(), 0, KEY_READ, &key),
            ERROR_INVALID_PARAMETER);
  // The address of a local variable stands for a handle that no open call ever returned; it must
  // be refused, not followed.
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&key)), ERROR_INVALID_HANDLE);

  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, &type, static_cast<BYTE*>(nullptr), &size),
            ERROR_FILE_NOT_FOUND);
  // Size probe, then a short buffer: 234 with the size needed.
  EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, static_cast<BYTE*>(nullptr), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // "hello" is 5 units plus the terminator: 6 x 2 = 12 bytes.
  EXPECT_EQ(size, 12u);
  BYTE small[4];
  size = sizeof small;
  // A short buffer is an error, unlike the null-buffer probe above, yet both report the full 12
  // bytes so that the caller can allocate and retry.
  EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  // RegGetValueW checks the type; RegQueryValueExW never does.
  DWORD number = 0;
  size = sizeof number;
  EXPECT_EQ(RegGetValueW(key, nullptr, L"Text", RRF_RT_REG_DWORD, nullptr, &number, &size),
            ERROR_UNSUPPORTED_TYPE);
  wchar_t wide[8] = {};
  // Eight UTF-16 units of 2 bytes, the room that `wide` offers.
  size = 16;
  EXPECT_EQ(RegQueryValueExW(key, L"Number", nullptr, &type, wide, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  // The number's bytes are 44 33 22 11 in memory. Read through a wide buffer they become the units
  // 0x3344 and 0x1122, one in each wchar_t, with no error about the type.
  EXPECT_EQ(wide[0], L'\x3344');
  EXPECT_EQ(wide[1], L'\x1122');
  // Writing through a read-only handle is refused.
  EXPECT_EQ(RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(key, L"Number"), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  // The value lives in SOFTWARE\T, not in the top key itself, so nothing is found. The answer is
  // not "access denied" because the default account may write here.
  EXPECT_EQ(RegDeleteValueW(HKEY_LOCAL_MACHINE, L"Number"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, StringsRoundTripAsUtf16WithTheirTerminator) {
  const std::wstring text = L"a\U0001F600b";  // one character above U+FFFF: two UTF-16 units
  set_string(HKEY_CURRENT_USER, L"Software\\S", L"V", text);
  DWORD size = 0;
  // A null value name means the key's default value, which nothing has set on the user's top key.
  ASSERT_EQ(
      RegQueryValueExW(HKEY_CURRENT_USER, nullptr, nullptr, nullptr, static_cast<BYTE*>(nullptr), &size),
      ERROR_FILE_NOT_FOUND);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\S", 0, KEY_READ, &key), ERROR_SUCCESS);
  BYTE bytes[16] = {};
  size = sizeof bytes;
  ASSERT_EQ(RegQueryValueExW(key, L"V", nullptr, nullptr, bytes, &size), ERROR_SUCCESS);
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits give 0xD83D and its lower ten 0xDE00,
  // stored low byte first. With 'a', 'b' and the terminator that makes 5 units, 10 bytes.
  const BYTE expected[] = {'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 'b', 0, 0, 0};
  ASSERT_EQ(size, sizeof expected);
  EXPECT_EQ(std::memcmp(bytes, expected, size), 0);
  std::wstring back;
  EXPECT_EQ(get_string(key, nullptr, L"V", back), ERROR_SUCCESS);
  EXPECT_EQ(back, text);

  // Data stored without a terminator still reads back with a counted NUL.
  const BYTE bare[] = {'x', 0, 'y', 0};
  // The handle was opened with KEY_READ and cannot store a value, so it is traded for one with
  // full access to the same key.
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\S", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"Bare", 0, REG_SZ, bare, sizeof bare), ERROR_SUCCESS);
  wchar_t out[8];
  size = sizeof(wchar_t) * 8;
  ASSERT_EQ(RegGetValueW(key, nullptr, L"Bare", RRF_RT_REG_SZ, nullptr, out, &size), ERROR_SUCCESS);
  // The 4 stored bytes plus 2 for the terminator that RegGetValueW adds. RegQueryValueExW makes no
  // such promise about unterminated data.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::wstring(out), L"xy");
  RegCloseKey(key);
}

TEST_F(RegistryTest, ThirtyTwoBitViewSeesWow6432Node) {
  // The 32-bit branch is written by its full path, so the two views can be told apart by their
  // data.
  set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\App", L"Path", L"x86");
  set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\App", L"Path", L"x64");
  // No view flag means the 64-bit view, the same as asking for it explicitly.
  struct Case {
    REGSAM view;
    const wchar_t* expected;
  } cases[] = {{0, L"x64"}, {KEY_WOW64_64KEY, L"x64"}, {KEY_WOW64_32KEY, L"x86"}};
  for (const auto& c : cases) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\App", 0, KEY_READ | c.view, &key), ERROR_SUCCESS);
    std::wstring text;
    EXPECT_EQ(get_string(key, nullptr, L"Path", text), ERROR_SUCCESS);
    EXPECT_EQ(text, c.expected) << c.view;
    RegCloseKey(key);
  }
  // Only HKLM\SOFTWARE is redirected.
  set_string(HKEY_CURRENT_USER, L"SOFTWARE\\App", L"Path", L"user");
  HKEY key = nullptr;
  // No WOW6432Node was made under the user's key, so a redirected open would fail with "file not
  // found"; success shows that the flag changed nothing here.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\App", 0, KEY_READ | KEY_WOW64_32KEY, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ClassesRootAndCurrentUserAreViewsOfOtherKeys) {
  // The null name sets the default value of .norv, which must then appear under
  // HKLM\SOFTWARE\Classes.
  set_string(HKEY_CLASSES_ROOT, L".norv", nullptr, L"NorvFile");
  std::wstring text;
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\.norv", nullptr, text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"NorvFile");

  // HKEY_CURRENT_USER is resolved from the account of the calling thread, so from here on it leads
  // to the key of the SID ending in 1002.
  standins::set_thread_account("bob");
  set_string(HKEY_CURRENT_USER, L"Software\\Mine", L"Who", L"bob");
  standins::set_thread_account(std::nullopt);
  EXPECT_EQ(get_string(HKEY_USERS, L"S-1-5-21-1000-1000-1000-1002\\Software\\Mine", L"Who", text),
            ERROR_SUCCESS);
  EXPECT_EQ(text, L"bob");
  // The account was reset above, so the same predefined handle now leads to another user's key,
  // where bob's value does not exist.
  EXPECT_EQ(get_string(HKEY_CURRENT_USER, L"Software\\Mine", L"Who", text), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, StandardUserCannotWriteTheMachineOrOtherUsers) {
  standins::set_thread_account("bob");
  HKEY key = nullptr;
  const DWORD one = 1;
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
      ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"V", REG_DWORD, &one, 4), ERROR_ACCESS_DENIED);
  // The SID ending in 1001 is alice's. Asking for the right to set values is already refused at
  // the open, before any write is tried.
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, L"S-1-5-21-1000-1000-1000-1001", 0, KEY_SET_VALUE, &key),
            ERROR_ACCESS_DENIED);
  // The contrast to the refusals: below his own key the same call succeeds, and adds the missing
  // "Own" on the way.
  EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Own", L"V", REG_DWORD, &one, 4), ERROR_SUCCESS);
  // An existing machine key still opens for reading through RegCreateKeyExW; a new one is refused.
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft", 0, nullptr, 0, KEY_READ, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);
  // Only read access is asked for, but the key does not exist and adding it would change the
  // machine's part, so the request is refused all the same.
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
      ERROR_ACCESS_DENIED);
  // Reading the machine is fine, and an open for "whatever is allowed" gives read access.
  ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE", &key), ERROR_SUCCESS);
  // RegOpenKeyW takes no access mask, so the refusal comes at the first write and not at the open.
  EXPECT_EQ(RegSetValueExW(key, L"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);
  RegCloseKey(key);
}

TEST_F(RegistryTest, EnumerationOrderAndInfo) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Order", &key), ERROR_SUCCESS);
  for (const wchar_t* sub : {L"beta", L"Alpha", L"gamma"}) {
    HKEY child = nullptr;
    ASSERT_EQ(RegCreateKeyW(key, sub, &child), ERROR_SUCCESS);
    RegCloseKey(child);
  }
  const DWORD v = 1;
  // Written out of alphabetical order so that creation order can be told from sorting: z, a and m
  // get the `seq` numbers 1, 2 and 3.
  for (const wchar_t* name : {L"z", L"a", L"m"})
    ASSERT_EQ(RegSetKeyValueW(key, nullptr, name, REG_DWORD, &v, 4), 0);
  ASSERT_EQ(RegSetKeyValueW(key, nullptr, L"z", REG_QWORD, "12345678", 8), 0);  // keeps its place

  std::vector<std::wstring> keys, values;
  wchar_t name[64];
  for (DWORD i = 0;; ++i) {
    DWORD size = 64;
    if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    keys.push_back(name);
  }
  for (DWORD i = 0;; ++i) {
    DWORD size = 64;
    if (RegEnumValueW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    values.push_back(name);
  }
  // Sub-keys are sorted by folded name, so "Alpha" comes before "beta" although it was made
  // second. Values keep creation order, and the rewritten "z" stays first because an update leaves
  // its `seq` untouched.
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));
  EXPECT_EQ(values, (std::vector<std::wstring>{L"z", L"a", L"m"}));
  DWORD size = 3;  // "gamma" does not fit
  EXPECT_EQ(RegEnumKeyExW(key, 2, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  size = 64;
  EXPECT_EQ(RegEnumKeyExW(key, 3, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  DWORD sub_keys = 0, max_sub = 0, count = 0, max_name = 0, max_data = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_keys, &max_sub, nullptr, &count, &max_name,
                             &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 3u);
  // The longest names, "Alpha" and "gamma", have 5 units; the terminator is not counted, so a
  // caller needs room for one more.
  EXPECT_EQ(max_sub, 5u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(max_name, 1u);
  // The size of the REG_QWORD now in "z"; the other two values have 4 bytes each.
  EXPECT_EQ(max_data, 8u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, HandleOfADeletedKeyAnswersKeyDeleted) {
  HKEY key = nullptr;
  // Creates both missing levels, "Gone" and "Deep". The delete then starts one level above the
  // open handle, so it has to reach the whole tree.
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Gone\\Deep", &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Gone"), ERROR_SUCCESS);
  const DWORD v = 1;
  EXPECT_EQ(RegSetValueExW(key, L"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_KEY_DELETED);
  DWORD size = 4;
  // Even a size probe for a value that never existed reports the deleted key: the key is checked
  // before the value is looked up.
  EXPECT_EQ(RegQueryValueExW(key, L"V", nullptr, nullptr, static_cast<BYTE*>(nullptr), &size),
            ERROR_KEY_DELETED);
  // A handle to a deleted key is still a valid handle and has to be closed like any other.
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Gone", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, AHandleOfADeletedKeyNeverReachesAKeyMadeLater) {
  // The key is deleted by this process or by another one; new keys made afterwards must not take
  // over its id, or the stale handle would write into them.
  for (const bool other_process : {false, true}) {
    SCOPED_TRACE(other_process ? "deleted by another process" : "deleted here");
    HKEY stale = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Stale", &stale), ERROR_SUCCESS);
    if (other_process) {
      // The child inherits the parent's open connection in its memory. `Store::current()` sees
      // that the owner's process id differs, leaves that connection alone and opens a new one.
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      // `_exit` ends the child without running destructors or exit handlers, so it neither goes on
      // as a second copy of the test program nor closes the inherited connection. The result
      // travels back as the exit status.
      if (pid == 0) _exit(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Stale") == ERROR_SUCCESS ? 0 : 1);
      int status = 0;
      // The wait puts the child's delete before the new keys; without it the parent could create
      // them first and the test would prove nothing.
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Stale"), ERROR_SUCCESS);
    }
    // If ids could be reused, the first key made here would be the likely heir of the deleted id.
    // The second takes the old path again, which must not revive the handle either.
    for (const wchar_t* fresh : {L"SOFTWARE\\Fresh", L"SOFTWARE\\Stale"}) {
      HKEY made = nullptr;
      ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, fresh, &made), ERROR_SUCCESS);
      RegCloseKey(made);
    }
    const DWORD v = 7;
    EXPECT_EQ(RegSetValueExW(stale, L"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
              ERROR_KEY_DELETED);
    HKEY child = nullptr;
    EXPECT_EQ(RegCreateKeyW(stale, L"Child", &child), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(stale), ERROR_SUCCESS);
    // The error codes alone do not show that nothing was written, so both new keys are searched
    // for the stray value and the stray child.
    for (const wchar_t* fresh : {L"SOFTWARE\\Fresh", L"SOFTWARE\\Stale"}) {
      DWORD read = 0;
      EXPECT_EQ(get_dword(HKEY_LOCAL_MACHINE, fresh, L"V", read), ERROR_FILE_NOT_FOUND) << fresh;
      EXPECT_EQ(
          RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(fresh) + L"\\Child").c_str(), 0, KEY_READ, &child),
          ERROR_FILE_NOT_FOUND);
      // Clears the paths so that the second pass starts without them and its creates really make
      // new keys.
      ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, fresh), ERROR_SUCCESS);
    }
  }
}

TEST_F(RegistryTest, ARegistryOfTheFirstLayoutKeepsItsKeysAndStopsReusingIds) {
  // The first layout let SQLite hand a deleted key's id to the next key.
  const auto file = root_ / ".system/registry.sqlite";
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  // Plain SQLite calls build the old tables before the test makes its first registry call, so the
  // store finds existing data instead of creating and seeding its own.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The missing AUTOINCREMENT and `user_version` 1 mark the first layout and select the upgrade
  // branch of `initialise()`. The value row belongs to key id 4, has type 4 (REG_DWORD) and holds
  // the bytes 2a 00 00 00, which is 42.
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL, "
                   "fold TEXT NOT NULL, UNIQUE(parent, fold));"
                   "CREATE TABLE vals(key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL, "
                   "seq INTEGER NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, "
                   "PRIMARY KEY(key, fold)) WITHOUT ROWID;"
                   "CREATE INDEX vals_by_seq ON vals(key, seq);"
                   "INSERT INTO keys VALUES (1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
                   " (2, 0, 'HKEY_USERS', 'HKEY_USERS'), (3, 1, 'SOFTWARE', 'SOFTWARE'),"
                   " (4, 3, 'Old', 'OLD');"
                   "INSERT INTO vals VALUES (4, 'Kept', 'KEPT', 1, 4, x'2a000000');"
                   "PRAGMA user_version=1;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  DWORD kept = 0;
  // The upgrade copies the keys with their ids and leaves `vals` alone, so the row for key 4 is
  // found only if "Old" still has id 4.
  EXPECT_EQ(get_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Old", L"Kept", kept), ERROR_SUCCESS);
  EXPECT_EQ(kept, 42u);
  HKEY stale = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Old", 0, KEY_ALL_ACCESS, &stale), ERROR_SUCCESS);
  // "Old" has the highest id in the planted table, the case in which SQLite without AUTOINCREMENT
  // gives the same number out again. After the upgrade the next key gets 5 or more, never 4.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Old"), ERROR_SUCCESS);
  HKEY made = nullptr;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", &made), ERROR_SUCCESS);
  RegCloseKey(made);
  const DWORD v = 1;
  EXPECT_EQ(RegSetValueExW(stale, L"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            ERROR_KEY_DELETED);
  RegCloseKey(stale);
}

// Several writers at once, each change in its own transaction: nothing is lost or refused.
void write_many(const wchar_t* prefix, int count) {
  // Each round adds one value to the shared key and one sub-key with its own value "V", so writers
  // compete for both tables. A failure is thrown, not asserted, because a gtest failure recorded
  // in a forked child would never reach the parent.
  for (int i = 0; i < count; ++i) {
    const std::wstring name = prefix + std::to_wstring(i);
    const DWORD value = static_cast<DWORD>(i);
    if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared", name.c_str(), REG_DWORD, &value, 4) != 0 ||
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\Shared\\" + name).c_str(), L"V", REG_DWORD, &value,
                        4) != 0)
      throw std::runtime_error("write failed");
  }
}

void expect_all_written(const std::vector<std::wstring>& prefixes, int count) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD sub_keys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // Two prefixes with 100 rounds, or four with 50, give 200 sub-keys and 200 values. The totals
  // reveal lost or extra rows; the loop below checks the data of each value.
  EXPECT_EQ(sub_keys, prefixes.size() * count);
  EXPECT_EQ(values, prefixes.size() * count);
  for (const auto& prefix : prefixes) {
    for (int i = 0; i < count; ++i) {
      DWORD value = 0, size = 4;
      ASSERT_EQ(RegGetValueW(key, nullptr, (prefix + std::to_wstring(i)).c_str(), RRF_RT_REG_DWORD, nullptr,
                             &value, &size),
                ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(i));
    }
  }
  RegCloseKey(key);
}

TEST_F(RegistryTest, TwoProcessesWriteTheSameKeyAtOnce) {
  constexpr int kCount = 100;
  std::vector<pid_t> children;
  for (const wchar_t* prefix : {L"a", L"b"}) {
    // The test body makes no registry call before it forks, so the two children can also race to
    // create and seed the database, not just to write to it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child opens its own connection: it has never used the parent's.
      int status = 0;
      // An exception must not leave this block: it would unwind into the child's copy of the test
      // runner, which would carry on as if it were the parent.
      try {
        write_many(prefix, kCount);
      } catch (...) {
        status = 1;
      }
      _exit(status);
    }
    children.push_back(pid);
  }
  // Both writers have to be finished before the totals are read, and a child that threw shows up
  // here as exit status 1.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expect_all_written({L"a", L"b"}, kCount);
}

TEST_F(RegistryTest, ThreadsWriteThroughTheirOwnConnections) {
  constexpr int kCount = 50;
  std::vector<std::thread> threads;
  std::vector<std::wstring> prefixes = {L"t0-", L"t1-", L"t2-", L"t3-"};
  std::atomic<int> failures{0};
  // Connections are kept in a thread_local map, so every thread opens its own, and SQLite's
  // locking has to order writers within one process as well.
  for (const auto& prefix : prefixes)
    threads.emplace_back([&, prefix] {
      // An exception that escapes a thread's function ends the whole process, so it is counted
      // here and checked after the joins.
      try {
        write_many(prefix.c_str(), kCount);
      } catch (...) {
        ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  expect_all_written(prefixes, kCount);
}

}  // namespace
