/*
 * Tests the storage from both sides: through its own interface, and through direct registry and
 * DPAPI calls that inspect or plant the stored bytes. Each test works in a temporary system root,
 * and some switch the thread's account to see what another user can read or write. Captured log
 * lines show which step failed, since a failed read otherwise looks just like a missing value.
 */
#include "platform/secure_storage/secure_storage.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standins/identity.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "win/dpapi.h"
#include "win/registry.h"

namespace norv::platform {
namespace {

constexpr const wchar_t* kDataKey = L"SOFTWARE\\Norrvale\\Velan\\Data";

using Scope = SecureStorage::Scope;

class SecureStorageTest : public testing_support::SystemRootTest {
 protected:
  // Some tests switch the thread to another account. Clearing it here also covers a test that ends
  // early at an ASSERT, so the switch does not reach the next one.
  void TearDown() override { standins::set_thread_account(std::nullopt); }

  // Reads the stored bytes without SecureStorage, so a test can judge the format itself. A key
  // that cannot be opened gives an empty list.
  static std::vector<win::BYTE> raw_value(win::HKEY root, const wchar_t* name, win::DWORD* type = nullptr) {
    win::HKEY key = nullptr;
    if (win::RegOpenKeyW(root, kDataKey, &key) != 0) return {};
    win::DWORD size = 0;
    win::RegQueryValueExW(key, name, nullptr, type, static_cast<win::BYTE*>(nullptr), &size);
    std::vector<win::BYTE> data(size);
    win::RegQueryValueExW(key, name, nullptr, type, data.data(), &size);
    win::RegCloseKey(key);
    return data;
  }

  // Opens a blob with DPAPI directly and also checks its description. The bytes are taken by value
  // because DATA_BLOB needs a pointer to mutable data. "<failed>" is not hexadecimal text, so it
  // cannot pass for a stored value.
  static std::string unprotect(std::vector<win::BYTE> sealed) {
    win::DATA_BLOB in{static_cast<win::DWORD>(sealed.size()), sealed.data()};
    win::DATA_BLOB out{};
    win::LPWSTR description = nullptr;
    if (!win::CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, 0, &out)) return "<failed>";
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    EXPECT_STREQ(description, L"Norv Secure Storage");
    win::LocalFree(out.pbData);
    win::LocalFree(description);
    return plain;
  }

  // Seals `plain` as the stored value of `name` under HKLM, as another writer might have.
  static void store_sealed(const wchar_t* name, const std::string& plain) {
    win::DATA_BLOB in{static_cast<win::DWORD>(plain.size()),
                      reinterpret_cast<win::BYTE*>(const_cast<char*>(plain.data()))};
    win::DATA_BLOB out{};
    // No description is given here; GetValue does not ask for one, so such values are read like
    // its own.
    ASSERT_TRUE(win::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                      win::CRYPTPROTECT_LOCAL_MACHINE, &out));
    ASSERT_EQ(win::RegSetKeyValueW(win::HKEY_LOCAL_MACHINE, kDataKey, name, win::REG_BINARY, out.pbData,
                                   out.cbData),
              0);
    win::LocalFree(out.pbData);
  }

  testing_support::LogCapture log_;
};

TEST_F(SecureStorageTest, KeysAreLowercaseLettersAndUnderscores) {
  const SecureStorage::Location location{Scope::LocalMachine, kDataKey};
  EXPECT_NO_THROW(SecureStorage("canary_machine_identifier_cv", location));
  // One key for each way to fail: a capital, a digit, a hyphen, no characters at all, and a letter
  // whose encoded bytes lie outside a-z.
  for (const std::string key : {"Canary", "canary2", "canary-id", "", "caña"}) {
    try {
      SecureStorage storage(key, location);
      ADD_FAILURE() << "accepted " << key;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "the specified key contains invalid characters!");
    }
  }
}

TEST_F(SecureStorageTest, AValueIsStoredAsASealedHexTextBinaryValue) {
  SecureStorage storage("canary_machine_identifier_cv", {Scope::CurrentUser, kDataKey});
  EXPECT_TRUE(storage.Set("abc"));
  EXPECT_EQ(storage.Get(), "abc");

  win::DWORD type = 0;
  const auto sealed = raw_value(win::HKEY_CURRENT_USER, L"canary_machine_identifier_cv", &type);
  EXPECT_EQ(type, win::REG_BINARY);
  // 61, 62 and 63 are the hexadecimal codes of a, b and c, so what was sealed is the hex text and
  // not the raw value.
  EXPECT_EQ(unprotect(sealed), "616263");

  SecureStorage again("canary_machine_identifier_cv", {Scope::CurrentUser, kDataKey});
  EXPECT_EQ(again.Get(), "abc");
  EXPECT_EQ(again.Reload(), "abc");

  // Any bytes survive, an empty value too (it is a value, not none).
  const std::string binary("\0\xff\x10 text", 8);
  // The length 8 is given explicitly because the text starts with a zero byte, where a plain C
  // string would end.
  EXPECT_TRUE(storage.Set(binary));
  EXPECT_EQ(SecureStorage("canary_machine_identifier_cv", {Scope::CurrentUser, kDataKey}).Get(), binary);
  EXPECT_TRUE(storage.Set(""));
  // Reload is used because its optional tells an empty value from none; Get returns "" for both.
  EXPECT_EQ(SecureStorage("canary_machine_identifier_cv", {Scope::CurrentUser, kDataKey}).Reload(), "");
}

TEST_F(SecureStorageTest, EachScopeKeepsItsOwnValue) {
  SecureStorage alice_user("secret", {Scope::CurrentUser, kDataKey});
  SecureStorage machine("secret", {Scope::LocalMachine, kDataKey});
  EXPECT_TRUE(alice_user.Set("alice only"));
  EXPECT_TRUE(machine.Set("for everyone"));

  // From here the current user is bob, whose own hive has no such value, while the machine's value
  // stays readable to him.
  standins::set_thread_account("bob");
  EXPECT_EQ(SecureStorage("secret", {Scope::CurrentUser, kDataKey}).Reload(), std::nullopt);
  EXPECT_EQ(SecureStorage("secret", {Scope::LocalMachine, kDataKey}).Get(), "for everyone");

  standins::set_thread_account(std::nullopt);
  EXPECT_EQ(SecureStorage("secret", {Scope::CurrentUser, kDataKey}).Get(), "alice only");
}

TEST_F(SecureStorageTest, SettingTheCachedValueWritesNothing) {
  SecureStorage first("value", {Scope::LocalMachine, kDataKey});
  SecureStorage second("value", {Scope::LocalMachine, kDataKey});
  EXPECT_TRUE(first.Set("one"));
  EXPECT_TRUE(second.Set("two"));  // the registry now holds "two"; `first` still caches "one"
  // These bytes hold the sealed "two". Had the repeated Set of "one" written anything, they would
  // differ and the final Reload would return "one".
  const auto before = raw_value(win::HKEY_LOCAL_MACHINE, L"value");
  EXPECT_FALSE(first.Set("one"));
  EXPECT_EQ(raw_value(win::HKEY_LOCAL_MACHINE, L"value"), before);
  EXPECT_EQ(first.Reload(), "two");
}

TEST_F(SecureStorageTest, AFailedWriteReloadsWhatTheRegistryHolds) {
  SecureStorage writer("value", {Scope::LocalMachine, kDataKey});
  ASSERT_TRUE(writer.Set("kept"));
  standins::set_thread_account("bob");  // a standard user may not write the machine's hive
  // Made as bob, this object first reads "kept". Its Set gets past the key step, because the key
  // already exists, and fails at writing the value; the cache is then filled from the registry
  // again.
  SecureStorage storage("value", {Scope::LocalMachine, kDataKey});
  EXPECT_FALSE(storage.Set("changed"));
  EXPECT_EQ(storage.Get(), "kept");
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Failed to set the protected value for value"));

  // Where even the key cannot be made, that is said with the path.
  SecureStorage elsewhere("value", {Scope::LocalMachine, L"SOFTWARE\\Elsewhere"});
  // This key does not exist and bob may not create it, so Set stops one step earlier than above.
  EXPECT_FALSE(elsewhere.Set("x"));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Failed to create home for safe data @SOFTWARE\\Elsewhere"));
}

TEST_F(SecureStorageTest, AMissingValueOrKeyReadsAsNone) {
  {
    SecureStorage storage("missing", {Scope::LocalMachine, L"SOFTWARE\\Nowhere"});
    EXPECT_EQ(storage.Get(), "");
    EXPECT_TRUE(log_.contains(spdlog::level::warn, "There is no data key in the registry!"));
    EXPECT_TRUE(storage.Set("made"));  // the first write makes the key
    EXPECT_EQ(SecureStorage("missing", {Scope::LocalMachine, L"SOFTWARE\\Nowhere"}).Get(), "made");
  }
  ASSERT_TRUE(SecureStorage("other", {Scope::LocalMachine, kDataKey}).Set("x"));
  // Counted beforehand, so lines logged by earlier objects do not disturb the comparison below.
  const auto before = log_.matching("Failed to get data length with GLE").size();
  SecureStorage storage("missing", {Scope::LocalMachine, kDataKey});
  EXPECT_EQ(storage.Get(), "");
  EXPECT_EQ(storage.Reload(), std::nullopt);
  EXPECT_EQ(storage.Reload(), std::nullopt);
  const auto lines = log_.matching("Failed to get data length with GLE");
  // Get adds no line, because it answers from the copy without reading the registry.
  EXPECT_EQ(lines.size(), before + 3);  // the constructor and each Reload
  EXPECT_EQ(lines.back().level, spdlog::level::warn);
}

TEST_F(SecureStorageTest, ADamagedValueReadsAsNoneWithoutThrowing) {
  // "616" has an odd number of digits and "zz" has no hexadecimal ones. "4E6f" mixes upper and
  // lower case but is valid: 4E is N and 6f is o, hence the "No" expected further down.
  store_sealed(L"odd", "616");
  store_sealed(L"nothex", "zz");
  store_sealed(L"upper", "4E6f");
  // A damaged value is cached as none, so Set("fresh") finds nothing equal to it and writes over
  // the damage.
  EXPECT_NO_THROW({
    SecureStorage odd("odd", {Scope::LocalMachine, kDataKey});
    EXPECT_EQ(odd.Get(), "");
    EXPECT_EQ(odd.Reload(), std::nullopt);
    EXPECT_TRUE(odd.Set("fresh"));
    EXPECT_EQ(odd.Reload(), "fresh");
    SecureStorage not_hex("nothex", {Scope::LocalMachine, kDataKey});
    EXPECT_EQ(not_hex.Get(), "");
  });
  EXPECT_TRUE(
      log_.contains(spdlog::level::warn,
                    "Failed to decode the protected value for odd: hex_string has an odd number of digits!"));
  EXPECT_TRUE(log_.contains(spdlog::level::warn,
                            "Failed to decode the protected value for nothex: Not a hexadecimal digit!"));
  EXPECT_EQ(SecureStorage("upper", {Scope::LocalMachine, kDataKey}).Get(), "No");

  // A blob that does not open (a changed byte) is logged with DPAPI's error.
  auto sealed = raw_value(win::HKEY_LOCAL_MACHINE, L"upper");
  // Flipping one bit keeps the length and the registry type, so the failure has to come from DPAPI
  // and not from the hex decoding.
  sealed.back() ^= 1;
  ASSERT_EQ(win::RegSetKeyValueW(win::HKEY_LOCAL_MACHINE, kDataKey, L"upper", win::REG_BINARY, sealed.data(),
                                 static_cast<win::DWORD>(sealed.size())),
            0);
  EXPECT_EQ(SecureStorage("upper", {Scope::LocalMachine, kDataKey}).Get(), "");
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Failed to unprotect data with GLE 13"));
}

}  // namespace
}  // namespace norv::platform
