/*
 * Exercises sealing and opening of secrets in a temporary system root: round trips, account
 * scopes, changed bytes, injected faults, entropy, and the key files with their modes and races.
 * The protect and unprotect helpers call the API, copy its output into owning results and free its
 * memory, so the tests compare strings and error codes. Tests run as alice unless they set a
 * thread account, which TearDown drops again. The first protect in a scope makes its key file, so
 * tests that tamper with a key seal something beforehand.
 */
#include "win/dpapi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "standins/default_machine.h"
#include "standins/faults.h"
#include "standins/identity.h"
#include "testing/folder_modes.h"
#include "testing/temp_system_root.h"
#include "win/last_error.h"

namespace {

using standins::kAliceSid;

struct ProtectResult {
  bool ok = false;
  win::DWORD error = 0;
  std::string bytes;
};

// Empty `entropy` is passed as a null pointer, so the default stands for a caller that gives none.
ProtectResult protect(const std::string& plain, win::DWORD flags,
                      const wchar_t* description = L"Norv Secure Storage", const std::string& entropy = "") {
  // The const_cast is needed because DATA_BLOB holds a writable pointer; CryptProtectData only
  // reads through it.
  win::DATA_BLOB in{static_cast<win::DWORD>(plain.size()),
                    reinterpret_cast<win::BYTE*>(const_cast<char*>(plain.data()))};
  win::DATA_BLOB extra{static_cast<win::DWORD>(entropy.size()),
                       reinterpret_cast<win::BYTE*>(const_cast<char*>(entropy.data()))};
  win::DATA_BLOB out{};
  ProtectResult result;
  result.ok = win::CryptProtectData(&in, description, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                                    flags, &out) == win::TRUE;
  // Read straight after the call, before another one can replace it. Success gives 0, so a test
  // that expects an error code also fails when the call unexpectedly succeeds.
  result.error = result.ok ? 0 : win::GetLastError();
  if (result.ok) {
    result.bytes.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    win::LocalFree(out.pbData);
  }
  return result;
}

struct UnprotectResult {
  bool ok = false;
  win::DWORD error = 0;
  std::string plain;
  std::wstring description;
};

// Asks for the description every time, so each successful open also covers that path and its
// separate allocation.
UnprotectResult unprotect(const std::string& blob, const std::string& entropy = "") {
  win::DATA_BLOB in{static_cast<win::DWORD>(blob.size()),
                    reinterpret_cast<win::BYTE*>(const_cast<char*>(blob.data()))};
  win::DATA_BLOB extra{static_cast<win::DWORD>(entropy.size()),
                       reinterpret_cast<win::BYTE*>(const_cast<char*>(entropy.data()))};
  win::DATA_BLOB out{};
  win::LPWSTR description = nullptr;
  UnprotectResult result;
  result.ok = win::CryptUnprotectData(&in, &description, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                                      0, &out) == win::TRUE;
  result.error = result.ok ? 0 : win::GetLastError();
  if (result.ok) {
    result.plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // Success guarantees a terminated string here, even for a blob sealed without a description;
    // after a failure the pointer is still null and is not touched.
    result.description = description;
    win::LocalFree(out.pbData);
    win::LocalFree(description);
  }
  return result;
}

class DpapiTest : public testing_support::SystemRootTest {
 protected:
  // The account override would otherwise outlive a test that ends early on a failed assertion.
  void TearDown() override { standins::set_thread_account(std::nullopt); }
};

TEST_F(DpapiTest, EachScopeRoundTripsWithItsDescription) {
  for (const win::DWORD flags : {win::DWORD{0}, win::CRYPTPROTECT_LOCAL_MACHINE}) {
    // The empty string gives a blob of header and tag alone; the 5000 bytes of 0xA5 cover a longer
    // input whose bytes all have the high bit set.
    for (const std::string& plain : {std::string(), std::string("616263"), std::string(5000, '\xA5')}) {
      const auto sealed = protect(plain, flags);
      ASSERT_TRUE(sealed.ok) << sealed.error;
      // Searching for an empty string finds it at position 0, so this check would fail for empty
      // input.
      if (!plain.empty()) {
        EXPECT_EQ(sealed.bytes.find(plain), std::string::npos);
      }
      const auto opened = unprotect(sealed.bytes);
      ASSERT_TRUE(opened.ok) << opened.error;
      EXPECT_EQ(opened.plain, plain);
      EXPECT_EQ(opened.description, L"Norv Secure Storage");
    }
  }
  // Sealing twice gives different blobs (a fresh nonce each time).
  EXPECT_NE(protect("same", 0).bytes, protect("same", 0).bytes);
}

TEST_F(DpapiTest, AUserBlobOpensOnlyForThatUserWhileAMachineBlobOpensForAll) {
  // Both blobs are sealed as alice; only the flags decide who can open them.
  const auto alice_blob = protect("alice's secret", 0);
  const auto machine_blob = protect("machine secret", win::CRYPTPROTECT_LOCAL_MACHINE);
  ASSERT_TRUE(alice_blob.ok && machine_blob.ok);

  standins::set_thread_account("bob");
  // Refused by comparing the SID in the header with bob's, before a key is looked up.
  EXPECT_EQ(unprotect(alice_blob.bytes).error, win::ERROR_INVALID_DATA);
  EXPECT_EQ(unprotect(machine_blob.bytes).plain, "machine secret");
  const auto bob_blob = protect("bob's secret", 0);
  ASSERT_TRUE(bob_blob.ok);

  // SYSTEM gets no exception: it is one more account whose SID differs from alice's.
  standins::set_thread_account("SYSTEM");
  EXPECT_EQ(unprotect(alice_blob.bytes).error, win::ERROR_INVALID_DATA);
  EXPECT_EQ(unprotect(machine_blob.bytes).plain, "machine secret");

  standins::set_thread_account(std::nullopt);  // alice again
  EXPECT_EQ(unprotect(alice_blob.bytes).plain, "alice's secret");
  EXPECT_EQ(unprotect(bob_blob.bytes).error, win::ERROR_INVALID_DATA);

  // An account the machine does not know has no user key.
  standins::set_thread_account("mallory");
  // The failure comes from the empty SID, before any key is read or made.
  const auto unknown = protect("x", 0);
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, win::ERROR_NO_TOKEN);
}

// Thirteen is ERROR_INVALID_DATA, for a blob that parses but does not open; eighty-seven is
// ERROR_INVALID_PARAMETER, for one whose layout does not parse.
TEST_F(DpapiTest, ChangedBytesGiveThirteenAndMalformedBlobsEightySeven) {
  const auto sealed = protect("secret", 0, L"desc");
  ASSERT_TRUE(sealed.ok);
  // Every single changed byte is caught: in the fixed header as malformed or as a wrong user,
  // everywhere else by the tag.
  for (std::size_t i = 0; i < sealed.bytes.size(); ++i) {
    std::string flipped = sealed.bytes;
    // Flipping one bit guarantees a byte different from the original, whatever its value.
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    const auto opened = unprotect(flipped);
    EXPECT_FALSE(opened.ok) << "byte " << i;
    EXPECT_TRUE(opened.error == win::ERROR_INVALID_DATA || opened.error == win::ERROR_INVALID_PARAMETER)
        << "byte " << i << " gave " << opened.error;
    // Counted from the end, 40 bytes are 16 of tag, 6 of ciphertext, 12 of nonce and the last 6 of
    // the 8-byte description. None of them affects parsing, so only the tag can catch the change.
    if (i >= sealed.bytes.size() - 40) {
      EXPECT_EQ(opened.error, win::ERROR_INVALID_DATA) << "byte " << i;
    }
  }
  // The scope byte turned to "machine" is a wrong scope, not a malformed blob.
  std::string rescoped = sealed.bytes;
  // Byte 5 follows four bytes of magic and one of version. This test has made no machine key yet,
  // so the refusal comes from the key lookup, which does not create one when opening.
  rescoped[5] = 1;
  EXPECT_EQ(unprotect(rescoped).error, win::ERROR_INVALID_DATA);
  const auto machine = protect("m", win::CRYPTPROTECT_LOCAL_MACHINE);
  std::string to_user = machine.bytes;
  // A machine blob carries no SID, and a user blob without one is refused before the key lookup.
  to_user[5] = 0;
  EXPECT_EQ(unprotect(to_user).error, win::ERROR_INVALID_DATA);
  // Ten bytes end inside the SID: 8 go to magic, version, scope and SID length, leaving 2 for the
  // SID itself.
  EXPECT_EQ(unprotect(sealed.bytes.substr(0, 10)).error, win::ERROR_INVALID_PARAMETER);
  // Ciphertext and tag take 6 + 16 = 22 bytes. Cutting 20 leaves 2 after the nonce, too few for a
  // tag.
  EXPECT_EQ(unprotect(sealed.bytes.substr(0, sealed.bytes.size() - 20)).error, win::ERROR_INVALID_PARAMETER);
  // Cutting one byte still parses, as 5 bytes of ciphertext and a tag shifted by one, so it is the
  // tag check that fails.
  EXPECT_EQ(unprotect(sealed.bytes.substr(0, sealed.bytes.size() - 1)).error, win::ERROR_INVALID_DATA);
  // Zero bytes pass the pointer check and fail at the magic.
  EXPECT_EQ(unprotect("").error, win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(unprotect("XDPA" + sealed.bytes.substr(4)).error, win::ERROR_INVALID_PARAMETER);
}

TEST_F(DpapiTest, TheUnprotectFaultPointFailsOnlyTheBlobsItMatches) {
  const auto cookies = protect("cookie", 0, L"Cookie Jar");
  const auto other = protect("other", 0, L"Keys");
  ASSERT_TRUE(cookies.ok && other.ok);
  {
    const auto armed = standins::faults::arm(standins::faults::dpapi_unprotect, {.match = "cookie*", .times = 1});
    // A blob that does not match leaves the single failure unused, as the next line shows.
    EXPECT_EQ(unprotect(other.bytes).plain, "other");
    EXPECT_EQ(unprotect(cookies.bytes).error, win::ERROR_INVALID_DATA);  // matched without case
    EXPECT_EQ(unprotect(cookies.bytes).plain, "cookie");                 // the one failure is used
  }
  // Without a pattern the fault hits this blob too, and its own error replaces the default
  // ERROR_INVALID_DATA.
  const auto refused = standins::faults::arm(standins::faults::dpapi_unprotect, {.error = 5});
  EXPECT_EQ(unprotect(other.bytes).error, 5u);
}

TEST_F(DpapiTest, EntropyMustMatch) {
  // Machine scope rules out the account as a cause, so only the entropy can make the later calls
  // fail.
  const auto sealed = protect("secret", win::CRYPTPROTECT_LOCAL_MACHINE, nullptr, "pepper");
  ASSERT_TRUE(sealed.ok);
  EXPECT_EQ(unprotect(sealed.bytes, "pepper").plain, "secret");
  EXPECT_EQ(unprotect(sealed.bytes, "salt").error, win::ERROR_INVALID_DATA);
  // Leaving the entropy out is as wrong as giving another value.
  EXPECT_EQ(unprotect(sealed.bytes).error, win::ERROR_INVALID_DATA);
}

TEST_F(DpapiTest, KeysArePrivateFilesMadeOncePerScope) {
  {
    // The modes are the keys' own, not the umask's.
    const testing_support::ScopedUmask open_umask(0);
    ASSERT_TRUE(protect("m", win::CRYPTPROTECT_LOCAL_MACHINE).ok);
    ASSERT_TRUE(protect("u", 0).ok);
  }
  EXPECT_EQ(testing_support::mode_bits(root_.path() / ".system/dpapi"), 0700);
  EXPECT_EQ(testing_support::mode_bits(root_.path() / ".system/dpapi/users"), 0700);
  for (const auto& relative :
       {std::string(".system/dpapi/machine.key"), std::string(".system/dpapi/users/") + kAliceSid + ".key"}) {
    struct stat status {};
    ASSERT_EQ(::stat((root_.path() / relative).c_str(), &status), 0) << relative;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << relative;
    // The file holds the raw key and nothing else; read_key refuses any other size.
    EXPECT_EQ(status.st_size, 32) << relative;
  }
  // A lost key makes old blobs unreadable, never readable with a new key.
  const auto sealed = protect("m", win::CRYPTPROTECT_LOCAL_MACHINE);
  std::filesystem::remove(root_.path() / ".system/dpapi/machine.key");
  EXPECT_EQ(unprotect(sealed.bytes).error, win::ERROR_INVALID_DATA);
  // Opening must not create a key, so the lost file stays lost.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / ".system/dpapi/machine.key"));
}

TEST_F(DpapiTest, ThreadsThatRaceForANewKeyAgreeOnOne) {
  constexpr int kThreads = 8;
  // Holds each thread until all eight have arrived, so their first calls overlap while no key
  // exists yet.
  std::latch start(kThreads);
  // Sized in advance so that each thread writes its own element, with no reallocation and no lock.
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      blobs[i] = protect("value " + std::to_string(i), win::CRYPTPROTECT_LOCAL_MACHINE).bytes;
    });
  }
  for (auto& thread : threads) thread.join();
  // Had two threads sealed under different keys, the blobs whose key did not stay on disk would
  // fail to open.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(unprotect(blobs[i]).plain, "value " + std::to_string(i));
  // No temporary key files stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_.path() / ".system/dpapi"), {}), 1);
}

// A key that an account other than root could have replaced (the key, its folder or a folder above
// it theirs or writable by them) is not used: protect and unprotect fail with access denied, and
// the key stays as it was, never replaced by a new one.
TEST_F(DpapiTest, AMachineKeyAnotherAccountCouldChangeIsRefusedAndKept) {
  const std::filesystem::path system = root_.path() / ".system";
  const std::filesystem::path folder = system / "dpapi";
  const std::filesystem::path key = folder / "machine.key";
  // Follows a symlink, so in the link case it compares the content of the key behind the link.
  const auto bytes_of = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    bool needs_root;
    std::function<void()> change;
  } cases[] = {
      {"the key writable by other accounts", false, [&] { ASSERT_EQ(::chmod(key.c_str(), 0666), 0); }},
      {"the key's folder writable by other accounts", false,
       [&] { ASSERT_EQ(::chmod(folder.c_str(), 0777), 0); }},
      {"a folder far above writable by its group", false,
       [&] { ASSERT_EQ(::chmod(system.c_str(), 0775), 0); }},
      {"the key another account's", true, [&] { ASSERT_EQ(::chown(key.c_str(), 4321, 4321), 0); }},
      {"the key's folder another account's", true,
       [&] { ASSERT_EQ(::chown(folder.c_str(), 4321, 4321), 0); }},
      {"the key replaced by another account's link", true,
       [&] {
         // The key's bytes stay reachable under the old name and only the link belongs to another
         // account, so the refusal cannot come from changed content. lchown alters the link
         // itself, not its target.
         const auto theirs = folder / "theirs.key";
         std::filesystem::rename(key, theirs);
         std::filesystem::create_symlink(theirs, key);
         ASSERT_EQ(::lchown(key.c_str(), 4321, 4321), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;  // only root can give a file to another account
    // Drops the key and folder the previous case altered, so the next protect makes both anew.
    std::filesystem::remove_all(folder);
    // Sealed while everything is still in order, which shows that the refusals below come from the
    // change.
    const auto sealed = protect("kept secret", win::CRYPTPROTECT_LOCAL_MACHINE);
    ASSERT_TRUE(sealed.ok);
    c.change();
    // Taken after the change, so the later comparison covers only what protect and unprotect did.
    const std::string before = bytes_of(key);

    const auto sealed_again = protect("new secret", win::CRYPTPROTECT_LOCAL_MACHINE);
    EXPECT_FALSE(sealed_again.ok);
    EXPECT_EQ(sealed_again.error, win::ERROR_ACCESS_DENIED);
    const auto opened = unprotect(sealed.bytes);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(bytes_of(key), before);
    // Removing the keys' folder does not reset .system, so without this the group-writable case
    // would make the next case fail at its first protect.
    ASSERT_EQ(::chmod(system.c_str(), 0755), 0);
  }

  // A key missing from a folder others may write is not made there.
  std::filesystem::remove_all(folder);
  // Makes the folder properly again, so that only the key is missing and only the folder's mode is
  // wrong.
  ASSERT_TRUE(protect("m", win::CRYPTPROTECT_LOCAL_MACHINE).ok);
  std::filesystem::remove(key);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  // protect may create missing keys, yet the unsafe folder outranks the missing file and the
  // caller gets access denied.
  EXPECT_EQ(protect("m", win::CRYPTPROTECT_LOCAL_MACHINE).error, win::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(std::filesystem::exists(key));
}

}  // namespace
