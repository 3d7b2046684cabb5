/*
 * Runs the two registry layers over the same keys: values go in through the logging writers and
 * come back through both the plain readers and the value-or-error readers. The fixture captures
 * the log, so a test can demand the exact error text, with its return value and last error, or
 * demand silence. Refusals come from switching the thread's account or from arming a write fault
 * for a scope. Several tests depend on step order, as an early write with create_key set makes the
 * key that later writes open without it.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "platform/registry/registry_readers.h"
#include "standins/faults.h"
#include "standins/identity.h"
#include "testing/temp_system_root.h"

namespace {

namespace reg = norv::util::registry;
using norv::platform::readRegistryDword;
using norv::platform::readRegistryString;
using norv::platform::splitRegistryPath;

class RegistryAccess : public testing_support::SystemRootTest {
 protected:
  // The account is set per thread and would outlive the test that switched it; clearing it here
  // also covers a test that an ASSERT ends early.
  void TearDown() override { standins::set_thread_account(std::nullopt); }
  testing_support::LogCapture log_;
};

// In the third case HKEY_CURRENT_USER comes first in the text, yet HKEY_LOCAL_MACHINE wins because
// its table entry is tried earlier. The second case shows that the subkey is cut at the first
// backslash wherever the root stands: "SOFTWARE" is dropped and the root's own name stays in the
// subkey. The bare "HKEY_CURRENT_USER" splits the layers, since the platform one looks for the
// name plus a backslash.
TEST_F(RegistryAccess, RootIsTheFirstTableNameFoundAnywhere) {
  struct Case {
    std::string path;
    win::HKEY util_root;
    std::string util_subkey;  // "(untouched)" when the out-string keeps its old text
    win::HKEY platform_root;
    std::wstring platform_subkey;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\X", win::HKEY_LOCAL_MACHINE, "SOFTWARE\\X", win::HKEY_LOCAL_MACHINE,
       L"SOFTWARE\\X"},
      {"SOFTWARE\\Vendor\\HKEY_USERS\\Data", win::HKEY_USERS, "Vendor\\HKEY_USERS\\Data", win::HKEY_USERS,
       L"Vendor\\HKEY_USERS\\Data"},
      {"HKEY_CURRENT_USER\\A\\HKEY_LOCAL_MACHINE\\B", win::HKEY_LOCAL_MACHINE, "A\\HKEY_LOCAL_MACHINE\\B",
       win::HKEY_LOCAL_MACHINE, L"A\\HKEY_LOCAL_MACHINE\\B"},
      {"HKEY_CURRENT_USER", win::HKEY_CURRENT_USER, "(untouched)", nullptr, L"(untouched)"},
      {"HKEY_CLASSES_ROOT\\.txt", win::HKEY_CLASSES_ROOT, ".txt", win::HKEY_CLASSES_ROOT, L".txt"},
      {"HKLM\\SOFTWARE", nullptr, "(untouched)", nullptr, L"(untouched)"},
      {"HKEY_CURRENT_CONFIG\\System", nullptr, "(untouched)", nullptr, L"(untouched)"},
  };
  for (const auto& c : cases) {
    // A marker instead of an empty string, so that an output left alone can be told from one that
    // was cleared.
    std::string subkey = "(untouched)";
    std::wstring wide_subkey = L"(untouched)";
    EXPECT_EQ(reg::split_registry_path(c.path, &subkey), c.util_root) << c.path;
    EXPECT_EQ(subkey, c.util_subkey) << c.path;
    EXPECT_EQ(splitRegistryPath(c.path, &wide_subkey), c.platform_root) << c.path;
    EXPECT_EQ(wide_subkey, c.platform_subkey) << c.path;
  }
}

TEST_F(RegistryAccess, WritersAndReadersRoundTrip) {
  const std::string key = "HKEY_CURRENT_USER\\Software\\Norrvale\\Test";
  EXPECT_TRUE(reg::set_registry_string(key, "Version", "1.2.3 ü", true));
  // Needs no create_key because the string write before it has made the key.
  EXPECT_TRUE(reg::set_registry_dword(key, "Count", 42, false));
  // Value names match without regard to case, hence "version" here and "COUNT" below.
  EXPECT_EQ(reg::get_registry_string(key, "version", 0), "1.2.3 ü");
  std::uint32_t number = 0;
  EXPECT_TRUE(reg::get_registry_dword(key, "COUNT", 0, number));
  EXPECT_EQ(number, 42u);
  EXPECT_EQ(readRegistryString(key, L"Version", 0).Value(), "1.2.3 ü");
  EXPECT_EQ(readRegistryDword(key, L"Count", 0).Value(), 42u);

  reg::delete_registry_value(key, "Count");
  EXPECT_FALSE(reg::get_registry_dword(key, "Count", 0, number));
  reg::delete_registry_value(key, "Count");  // a missing value is ignored
  // Covers the whole test: neither the successful calls nor the failed read and the delete of a
  // missing value may log.
  EXPECT_TRUE(log_.empty());
}

TEST_F(RegistryAccess, SetDwordCreatesTheKeyOnlyWhenAsked) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norrvale\\New";
  // Code 2 is "file not found"; the message must show it both as the open's return value and as
  // the last error.
  EXPECT_FALSE(reg::set_registry_dword(key, "Flag", 1, false));
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Failed to open registry subkey SOFTWARE\\Norrvale\\New (ret val 2). GLE: 2\n"));
  std::uint32_t number = 0;
  // The refused write must not have left the key or the value behind.
  EXPECT_FALSE(reg::get_registry_dword(key, "Flag", 0, number));
  EXPECT_TRUE(reg::set_registry_dword(key, "Flag", 1, true));
  EXPECT_TRUE(reg::get_registry_dword(key, "Flag", 0, number));
  EXPECT_EQ(number, 1u);
}

TEST_F(RegistryAccess, WriteFailuresAreLoggedAndReported) {
  // The abbreviation HKLM is not in the root table. With no root the subkey stays empty, so the
  // joined key text in the message is just "X".
  EXPECT_FALSE(reg::create_registry_key("HKLM\\SOFTWARE", "X"));
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Failed to create key X: no registry root in the path HKLM\\SOFTWARE\n"));
  // Setting create_key does not help here: without a root the writer stops before it opens or
  // creates anything.
  EXPECT_FALSE(reg::set_registry_string("HKLM\\SOFTWARE", "V", "x", true));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "No registry root in the path HKLM\\SOFTWARE\n"));

  standins::set_thread_account("bob");  // a standard user may not write the machine's keys
  EXPECT_FALSE(reg::create_registry_key("HKEY_LOCAL_MACHINE\\SOFTWARE", "X"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to create key SOFTWARE\\X (ret val 5). GLE: 5\n"));
  // With create_key set, a failed open is followed by a create attempt and a second open; the
  // logged code 5 is the one from that second open.
  EXPECT_FALSE(reg::set_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft", "V", "x", true));
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Failed to open registry subkey SOFTWARE\\Microsoft (ret val 5). GLE: 5\n"));
  // Still as bob, who may write his own hive. The path has no backslash, so the subkey is empty
  // and the new key's text is the name alone.
  EXPECT_TRUE(reg::create_registry_key("HKEY_CURRENT_USER", "Mine"));
  EXPECT_TRUE(reg::set_registry_string("HKEY_CURRENT_USER\\Mine", "V", "x", false));
}

TEST_F(RegistryAccess, TextThatIsNotUtf8FailsInsteadOfReachingAnotherKeyOrValue) {
  // Invalid UTF-8 converts to the empty text: as a subkey that is the hive's root, as a value
  // name the default value. Each operation must fail rather than act there.
  const std::string root = "HKEY_CURRENT_USER";
  const std::string good = "HKEY_CURRENT_USER\\Software\\Good";
  // The byte E9 starts a three-byte UTF-8 sequence, but nothing follows it, so the strict
  // conversion rejects the whole text.
  const std::string bad_key = "HKEY_CURRENT_USER\\Software\\Caf\xE9";
  const std::string bad = "Caf\xE9";
  // These values sit exactly where an empty conversion would land, in the hive's root and in a
  // default value, so a retargeted write or delete would show up in unchanged().
  ASSERT_TRUE(reg::set_registry_string(root, "V", "root value", false));
  ASSERT_TRUE(reg::set_registry_dword(root, "N", 1, false));
  ASSERT_TRUE(reg::set_registry_string(good, "", "default value", true));
  ASSERT_TRUE(reg::set_registry_string(good, "V", "good value", false));
  const auto unchanged = [&] {
    std::uint32_t n = 0;
    return reg::get_registry_string(root, "V", 0) == "root value" &&
           reg::get_registry_dword(root, "N", 0, n) && n == 1 &&
           reg::get_registry_string(good, "", 0) == "default value" &&
           reg::get_registry_string(good, "V", 0) == "good value";
  };

  // create_key is set on purpose: a failed conversion must skip the create as well as the open,
  // leaving the code at 1113.
  EXPECT_FALSE(reg::set_registry_string(bad_key, "V", "x", true));
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Failed to open registry subkey Software\\Caf\xE9 (ret val 1113). GLE: 1113\n"));
  EXPECT_FALSE(reg::set_registry_dword(bad_key, "N", 2, true));
  // Here the key opens and the value name fails afterwards, so the message says "set" rather than
  // "open".
  EXPECT_FALSE(reg::set_registry_string(good, bad, "x", false));
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Failed to set registry subkey Software\\Good (ret val 1113). GLE: 1113\n"));
  EXPECT_FALSE(reg::set_registry_dword(good, bad, 2, false));
  // The failed conversion reaches set_value as null data, which stops the write before the old
  // text is replaced by an empty one.
  EXPECT_FALSE(reg::set_registry_string(good, "V", bad, false));  // the text itself
  EXPECT_FALSE(reg::create_registry_key("HKEY_CURRENT_USER\\Software", bad));
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Failed to create key Software\\Caf\xE9 (ret val 1113). GLE: 1113\n"));
  // The delete reports nothing, so unchanged() is the check: retargeted, these two calls would
  // remove "V" from the root and the default value from the good key.
  reg::delete_registry_value(bad_key, "V");
  reg::delete_registry_value(good, bad);
  EXPECT_TRUE(unchanged());

  std::uint32_t number = 0;
  EXPECT_EQ(reg::get_registry_string(bad_key, "V", 0), "");
  EXPECT_FALSE(reg::get_registry_dword(bad_key, "N", 0, number));
  EXPECT_EQ(reg::get_registry_string(good, bad, 0), "");
  // The root does hold "N", so this would succeed if the conversion merely dropped the bad byte.
  EXPECT_FALSE(reg::get_registry_dword(root, "N\xFF", 0, number));
  // Value names are already wide in these readers, so the path is the one input that can fail to
  // convert; they report 1113 without trying the open.
  for (const auto& failure :
       {readRegistryString(bad_key, L"V", 0).GetError(), readRegistryDword(bad_key, L"N", 0).GetError()}) {
    EXPECT_EQ(failure.message, "Failed to open registry key");
    EXPECT_EQ(failure.code, 1113u);
  }
}

// Keys the account may not write, by pattern: the writers fail with ERROR_ACCESS_DENIED (5) as
// for a key whose permissions refuse the account; other keys and reading stay as they were.
TEST_F(RegistryAccess, AWriteFaultRefusesKeysUnderItsPattern) {
  ASSERT_TRUE(reg::set_registry_string("HKEY_CURRENT_USER\\Software\\Norrvale\\Store", "V", "old", true));
  win::HKEY held = nullptr;  // opened for writing before the fault was armed
  ASSERT_EQ(
      win::RegOpenKeyExW(win::HKEY_CURRENT_USER, L"Software\\Norrvale\\Store", 0, win::KEY_SET_VALUE, &held),
      win::ERROR_SUCCESS);
  {
    // The pattern names HKEY_USERS and uses lower case while the writes go through
    // HKEY_CURRENT_USER, so matching works on the user's real hive path and ignores case. The last
    // star covers both "Store" and the new key "Other". The fault lasts as long as this object, to
    // the end of the block.
    const auto refused = standins::faults::arm(standins::faults::registry_write,
                                               {.match = "HKEY_USERS\\*\\software\\norrvale*"});
    EXPECT_FALSE(reg::set_registry_string("HKEY_CURRENT_USER\\Software\\Norrvale\\Store", "V", "new", false));
    EXPECT_TRUE(
        log_.contains(spdlog::level::err,
                      "Failed to open registry subkey Software\\Norrvale\\Store (ret val 5). GLE: 5\n"));
    EXPECT_FALSE(reg::create_registry_key("HKEY_CURRENT_USER\\Software\\Norrvale", "Other"));
    EXPECT_TRUE(log_.contains(spdlog::level::err,
                              "Failed to create key Software\\Norrvale\\Other (ret val 5). GLE: 5\n"));
    const std::uint32_t data = 1;
    // A handle opened before the fault is refused too, so the check applies to the write itself
    // and not just to opening.
    EXPECT_EQ(win::RegSetValueExW(held, L"D", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&data),
                                  sizeof data),
              static_cast<win::LONG>(win::ERROR_ACCESS_DENIED));
    EXPECT_EQ(reg::get_registry_string("HKEY_CURRENT_USER\\Software\\Norrvale\\Store", "V", 0), "old");
    // Lies outside the pattern, so even creating a key still works while the fault is armed.
    EXPECT_TRUE(reg::set_registry_string("HKEY_CURRENT_USER\\Software\\Elsewhere", "V", "x", true));
  }
  {
    // One refusal, then normal service. The writes below leave create_key off because with it the
    // writer opens the key again after a failure, and the single refusal could be used up inside
    // one successful call.
    const auto once =
        standins::faults::arm(standins::faults::registry_write, {.match = "*\\Norrvale\\Store", .times = 1});
    EXPECT_FALSE(reg::set_registry_string("HKEY_CURRENT_USER\\Software\\Norrvale\\Store", "V", "new", false));
    EXPECT_TRUE(reg::set_registry_string("HKEY_CURRENT_USER\\Software\\Norrvale\\Store", "V", "new", false));
  }
  EXPECT_EQ(reg::get_registry_string("HKEY_CURRENT_USER\\Software\\Norrvale\\Store", "V", 0), "new");
  win::RegCloseKey(held);
}

TEST_F(RegistryAccess, CreateKeyJoinsSubkeyAndName) {
  // The name has two parts, so "NorvCorvidaPlus" has to be created on the way to "Data". The write
  // below has create_key off and therefore succeeds only if the whole path exists.
  EXPECT_TRUE(reg::create_registry_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Norrvale", "NorvCorvidaPlus\\Data"));
  EXPECT_TRUE(reg::set_registry_dword("HKEY_LOCAL_MACHINE\\SOFTWARE\\Norrvale\\NorvCorvidaPlus\\Data", "V", 3,
                                      false));
}

TEST_F(RegistryAccess, LongStringsAreReadWhole) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Long";
  // 300 characters and the terminator take 602 bytes, more than the 520 of the first try, so both
  // readers must go through their second query.
  const std::string text(300, 'q');
  ASSERT_TRUE(reg::set_registry_string(key, "V", text, true));
  EXPECT_EQ(reg::get_registry_string(key, "V", 0), text);
  EXPECT_EQ(readRegistryString(key, L"V", 0).Value(), text);
  // A short value checks the length arithmetic: five characters and the NUL are 12 bytes, and 12 /
  // 2 - 1 gives 5, so no NUL ends up in the result.
  ASSERT_TRUE(reg::set_registry_string(key, "Five", "abcde", false));
  EXPECT_EQ(readRegistryString(key, L"Five", 0).Value(), "abcde");
  // The middle character lies above U+FFFF and takes two UTF-16 units: 10 bytes give 4 units.
  // Where a wide character holds it whole, the text is just 3 long and must end at its NUL.
  ASSERT_TRUE(reg::set_registry_string(key, "Astral", "a\xF0\x9F\x98\x80z", false));
  EXPECT_EQ(readRegistryString(key, L"Astral", 0).Value(), "a\xF0\x9F\x98\x80z");
}

TEST_F(RegistryAccess, ReadersAcceptOnlyTheirTypes) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Types";
  const std::wstring expand = L"%ProgramFiles%\\X";
  const std::uint64_t big = 7;
  // Written through the API directly because the writers offer just REG_SZ and REG_DWORD. This
  // call also makes the key, which the DWORD write below relies on.
  ASSERT_EQ(win::RegSetKeyValueW(win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Types", L"Expand", win::REG_EXPAND_SZ,
                                 expand.c_str(), standins::reg_sz_bytes(expand)),
            0);
  ASSERT_EQ(win::RegSetKeyValueW(win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Types", L"Q", win::REG_QWORD, &big, 8),
            0);
  // In memory these bytes are 42 00 41 00, which read as UTF-16 would be "BA"; the empty string
  // expected below therefore proves that the type is checked.
  ASSERT_TRUE(reg::set_registry_dword(key, "D", 0x00410042, false));

  EXPECT_EQ(reg::get_registry_string(key, "Expand", 0), "%ProgramFiles%\\X");
  EXPECT_EQ(readRegistryString(key, L"Expand", 0).Value(), "%ProgramFiles%\\X");
  EXPECT_EQ(reg::get_registry_string(key, "D", 0), "");
  std::uint32_t number = 0;
  EXPECT_FALSE(reg::get_registry_dword(key, "Q", 0, number));
  EXPECT_FALSE(reg::get_registry_dword(key, "Expand", 0, number));

  // Code 1630 means an unsupported type and 2 a missing key or value, with the message telling
  // those two apart. Code 0 marks a path without a usable root, where no registry call was made.
  struct Case {
    utils::Error error;
    utils::Error expected;
  } cases[] = {
      {readRegistryString(key, L"D", 0).GetError(), {"Failed to retrieve registry value", 1630}},
      {readRegistryDword(key, L"Q", 0).GetError(), {"Failed to retrieve registry value", 1630}},
      {readRegistryDword(key, L"Missing", 0).GetError(), {"Failed to retrieve registry value", 2}},
      {readRegistryDword("HKEY_LOCAL_MACHINE\\SOFTWARE\\Nope", L"D", 0).GetError(),
       {"Failed to open registry key", 2}},
      {readRegistryString("HKEY_CURRENT_USER", L"D", 0).GetError(), {"Invalid registry path", 0}},
      {readRegistryDword("HKLM\\SOFTWARE\\Types", L"D", 0).GetError(), {"Invalid registry path", 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message, c.expected.message);
    EXPECT_EQ(c.error.code, c.expected.code) << c.expected.message;
  }
  // "D" reads successfully, and asking a result that holds a value for its error throws.
  EXPECT_THROW(readRegistryDword(key, L"D", 0).GetError(), std::runtime_error);
  EXPECT_TRUE(log_.empty());
}

TEST_F(RegistryAccess, ReadersHonourTheView) {
  // Stored by its literal WOW6432Node path, this is the value that the 32-bit view must find under
  // plain SOFTWARE\App. The different texts show which view answered.
  ASSERT_TRUE(
      reg::set_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\App", "Path", "x86", true));
  ASSERT_TRUE(reg::set_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\App", "Path", "x64", true));
  EXPECT_EQ(reg::get_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\App", "Path", win::KEY_WOW64_32KEY),
            "x86");
  EXPECT_EQ(reg::get_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\App", "Path", win::KEY_WOW64_64KEY),
            "x64");
  EXPECT_EQ(readRegistryString("HKEY_LOCAL_MACHINE\\SOFTWARE\\App", L"Path", win::KEY_WOW64_32KEY).Value(),
            "x86");
}

}  // namespace
