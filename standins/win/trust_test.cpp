/*
 * Checks signature verdicts, signer lookup and certificate stores against real files laid out
 * under a temporary system root. The fixture first makes the shared test CA a trusted root; a test
 * then writes and signs files, or changes the store, and compares the resulting verdict with an
 * expected HRESULT. Signatures sit in files beside what they sign, so file bytes, signature and
 * trusted roots can each be altered apart from the others. The last test needs no root, as it only
 * sends requests that are refused.
 */
#include "win/wintrust.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testing/folder_modes.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"

namespace {

namespace pki = testing_support::pki;
using win::HRESULT;

// A file signed under the shared CA verifies by default here. A test that wants another verdict
// has to break one thing itself: the bytes, the signature, the signer or the store.
class TrustTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override { fixtures().trust_ca(root_.path()); }

  static const pki::SigningFixtures& fixtures() { return pki::SigningFixtures::shared(); }

  // The content is signed as written, so a test that wants a mismatch must change the file after
  // this returns. The signature lands next to the file, at the path signature_path gives.
  std::filesystem::path signed_file(const std::string& name, const pki::Credential& signer,
                                    const std::string& content = "payload bytes\n") {
    const auto file = root_.path() / "files" / name;
    pki::write_signed_file(file, content, signer);
    return file;
  }

  // Asks for the same verdict through the public Windows call, in its two steps: verify, then
  // close with the same data block. The verdict is taken from the first step, and the close must
  // return 0 even when the file was refused.
  static HRESULT through_win_verify_trust(const std::filesystem::path& file) {
    // Named so that it outlives both calls: info holds a bare pointer into this string, and data
    // in turn points to info.
    const std::wstring path = file.wstring();
    win::WINTRUST_FILE_INFO info{sizeof(win::WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
    win::WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = win::WTD_UI_NONE;
    data.fdwRevocationChecks = win::WTD_REVOKE_NONE;
    data.dwUnionChoice = win::WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = win::WTD_STATEACTION_VERIFY;
    const HRESULT result = win::WinVerifyTrust(nullptr, &win::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
    data.dwStateAction = win::WTD_STATEACTION_CLOSE;
    EXPECT_EQ(win::WinVerifyTrust(nullptr, &win::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data), 0);
    return result;
  }
};

// Each row makes its file only when its turn comes, and the same file is then judged by
// verify_file and by WinVerifyTrust. The two must agree on the exact code, not just on pass or
// fail.
TEST_F(TrustTest, EachKindOfFileGetsItsResult) {
  const auto& set = fixtures();
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> make;
    HRESULT expected;
  };
  const Case cases[] = {
      {"signed by the publisher", [&] { return signed_file("good.exe", set.norrvale); }, 0},
      {"another publisher", [&] { return signed_file("other.exe", set.other_publisher); }, 0},
      {"a name differing in case", [&] { return signed_file("case.exe", set.lowercase_name); }, 0},
      {"empty file", [&] { return signed_file("empty.exe", set.norrvale, ""); }, 0},
      {"unsigned", [&] { return root_.write_file("files/unsigned.exe", "no signature"); },
       win::TRUST_E_NOSIGNATURE},
      {"changed after signing",
       [&] {
         // The signature covers the 14 default bytes. Appending one makes 15 and leaves the
         // signature file as it was, so the signer is still good but the digest no longer matches.
         auto file = signed_file("changed.exe", set.norrvale);
         std::ofstream(file, std::ios::app) << "x";
         return file;
       },
       win::TRUST_E_BAD_DIGEST},
      {"another file's signature",
       [&] {
         // Both contents are five bytes long, so the copied signature can be told apart only by
         // digest, not by size.
         const auto donor = signed_file("donor.exe", set.norrvale, "donor");
         const auto file = root_.write_file("files/taker.exe", "taker");
         std::filesystem::copy_file(win::trust::signature_path(donor), win::trust::signature_path(file));
         return file;
       },
       win::TRUST_E_BAD_DIGEST},
      {"signature file of garbage",
       [&] {
         // A signature file that does not parse gives the same result as having none, not a digest
         // error.
         root_.write_file("files/garbage.exe.p7s", "not DER at all");
         return root_.write_file("files/garbage.exe", "bytes");
       },
       win::TRUST_E_NOSIGNATURE},
      {"untrusted root", [&] { return signed_file("untrusted.exe", set.untrusted); },
       win::CERT_E_UNTRUSTEDROOT},
      {"expired signer", [&] { return signed_file("expired.exe", set.expired); }, win::CERT_E_EXPIRED},
      {"server certificate", [&] { return signed_file("server.exe", set.server_only); },
       win::CERT_E_WRONG_USAGE},
      {"doubly signed, both trusted",
       [&] {
         const auto file = root_.write_file("files/double.exe", "twice");
         pki::sign_file(file, {set.norrvale, set.other_publisher});
         return file;
       },
       0},
      {"doubly signed, one untrusted",
       [&] {
         // Every signer has to pass: the good first signature does not make up for the untrusted
         // second one.
         const auto file = root_.write_file("files/double-bad.exe", "twice");
         pki::sign_file(file, {set.norrvale, set.untrusted});
         return file;
       },
       win::CERT_E_UNTRUSTEDROOT},
      {"missing file", [&] { return root_.path() / "files" / "absent.exe"; }, win::HRESULT_FROM_WIN32(2)},
  };
  // The row's name is printed on failure, since the line number is the same for every row.
  for (const auto& c : cases) {
    const auto file = c.make();
    EXPECT_EQ(win::trust::verify_file(file), c.expected) << c.name;
    EXPECT_EQ(through_win_verify_trust(file), c.expected) << c.name;
  }
}

// The file and its signature stay intact; only the store folder goes. A missing folder loads as an
// empty store, so the chain has no root to end at and the result is an untrusted root, not an I/O
// error.
TEST_F(TrustTest, NothingIsTrustedWithoutTheRootInTheStore) {
  const auto file = signed_file("good.exe", fixtures().norrvale);
  std::filesystem::remove_all(root_.path() / ".system/trust/root");
  EXPECT_EQ(win::trust::verify_file(file), win::CERT_E_UNTRUSTEDROOT);
}

TEST_F(TrustTest, IntermediatesComeFromTheSignature) {
  const auto& set = fixtures();
  // Builds a chain of three: the leaf is issued by the intermediate, and the intermediate by the
  // CA in the root store. The intermediate itself is never added to a store.
  const auto intermediate =
      pki::make_certificate(set.ca, {.common_name = "Code Signing CA", .usage = pki::Usage::intermediate_ca});
  const auto leaf = pki::make_certificate(intermediate, {.common_name = "Norrvale Inc"});
  const auto with_chain = root_.write_file("files/chained.exe", "chained");
  pki::sign_file(with_chain, {leaf}, {intermediate.certificate_pem});
  EXPECT_EQ(win::trust::verify_file(with_chain), 0);

  // Same content and same leaf as before, so the missing intermediate is the only difference. The
  // gap is reported with the same code as an unknown root.
  const auto without_chain = root_.write_file("files/unchained.exe", "chained");
  pki::sign_file(without_chain, {leaf});
  EXPECT_EQ(win::trust::verify_file(without_chain), win::CERT_E_UNTRUSTEDROOT);
}

TEST_F(TrustTest, AnOpenFileIsCheckedByItsBytesWhateverThePathNowHolds) {
  const auto file = signed_file("tool.exe", fixtures().norrvale, "the real tool");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(win::trust::verify_open_file(fd, file), 0);

  // Someone swaps the path for other bytes: the open file still verifies, the path does not.
  const auto swapped = root_.write_file("files/swap.tmp", "a planted tool");
  // The rename gives the path a new file while fd keeps the old one open. The signature beside the
  // path is untouched and still matches the old bytes.
  std::filesystem::rename(swapped, file);
  // This is the second check on one descriptor, so the verdict must not depend on where the first
  // left the read position.
  EXPECT_EQ(win::trust::verify_open_file(fd, file), 0);
  EXPECT_EQ(win::trust::verify_file(file), win::TRUST_E_BAD_DIGEST);
  ::close(fd);

  // A directory can be opened but is not a file to verify. It is refused even though the path
  // passed with it names a properly signed file.
  const int folder = ::open(root_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(win::trust::verify_open_file(folder, file), win::HRESULT_FROM_WIN32(5));
  ::close(folder);
}

// Separates reading a signer from trusting one: signer_certificate reports what the signature
// contains, while verified_signer_certificate answers only when the whole check succeeds.
TEST_F(TrustTest, SignerCertificateCountAndName) {
  const auto& set = fixtures();
  const auto single = signed_file("single.exe", set.norrvale);
  const auto der = win::trust::signer_certificate(single);
  ASSERT_TRUE(der);
  EXPECT_EQ(*der, pki::certificate_der(set.norrvale.certificate_pem));
  EXPECT_EQ(win::trust::certificate_name(*der), "Norrvale Inc");
  EXPECT_EQ(win::trust::signer_count(single), 1u);
  EXPECT_EQ(win::trust::verified_signer_certificate(single), der);
  const int fd = ::open(single.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(win::trust::verified_signer_certificate(fd, single), der);
  ::close(fd);
  // Only a signature that checks out names a verified signer.
  const auto untrusted = signed_file("untrusted.exe", set.untrusted);
  EXPECT_TRUE(win::trust::signer_certificate(untrusted));
  EXPECT_FALSE(win::trust::verified_signer_certificate(untrusted));

  const auto twice = root_.write_file("files/twice.exe", "x");
  pki::sign_file(twice, {set.other_publisher, set.norrvale});
  EXPECT_EQ(win::trust::signer_count(twice), 2u);
  // The first SignerInfo in encoded (DER set) order, which is not the order of signing.
  const auto first = win::trust::certificate_name(*win::trust::signer_certificate(twice));
  EXPECT_TRUE(first == "Fenwick Software" || first == "Norrvale Inc") << first;

  // No signature is an ordinary answer here: a count of zero and an empty optional.
  const auto unsigned_file = root_.write_file("files/plain.exe", "x");
  EXPECT_EQ(win::trust::signer_count(unsigned_file), 0u);
  EXPECT_FALSE(win::trust::signer_certificate(unsigned_file));

  // Name order: commonName, else organizationName, else organizationalUnitName.
  const auto org_only = pki::make_certificate(set.ca, {.organization = "Org Only"});
  const auto unit_only = pki::make_certificate(set.ca, {.organizational_unit = "Unit Only"});
  EXPECT_EQ(win::trust::certificate_name(pki::certificate_der(org_only.certificate_pem)), "Org Only");
  EXPECT_EQ(win::trust::certificate_name(pki::certificate_der(unit_only.certificate_pem)), "Unit Only");
  EXPECT_EQ(win::trust::certificate_name("not a certificate"), "");
}

// The thumbprint names the file, so one certificate maps to one file whichever encoding it arrives
// in.
TEST_F(TrustTest, StoresHoldOnePemPerThumbprint) {
  const auto& set = fixtures();
  const auto thumb = win::trust::add_to_store("trustedpublisher", set.norrvale.certificate_pem);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(*thumb, pki::thumbprint(set.norrvale.certificate_pem));
  const auto stored = root_.path() / ".system/trust/trustedpublisher" / (*thumb + ".pem");
  EXPECT_EQ(root_.read_file(std::filesystem::relative(stored, root_.path())), set.norrvale.certificate_pem);

  // DER is accepted too, and adding again replaces the one file.
  EXPECT_EQ(win::trust::add_to_store("trustedpublisher", pki::certificate_der(set.norrvale.certificate_pem)),
            thumb);
  // Counts every entry in the folder, so a temporary file left behind by either add would also
  // fail this.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(stored.parent_path()), {}), 1);
  EXPECT_FALSE(win::trust::add_to_store("root", "garbage"));

  // A CA added to the root store is trusted at once.
  const auto ca = pki::make_ca({.common_name = "Later CA"});
  // Signed before the CA is in the store. The same file goes from refused to accepted with only
  // the store changed, so roots read for the first verdict must not be reused for the second.
  const auto file = signed_file("late.exe", pki::make_certificate(ca, {.common_name = "Late"}));
  EXPECT_EQ(win::trust::verify_file(file), win::CERT_E_UNTRUSTEDROOT);
  ASSERT_TRUE(win::trust::add_to_store("root", ca.certificate_pem));
  EXPECT_EQ(win::trust::verify_file(file), 0);
}

// The machine's stores are root's to write and everyone's to read, whatever the umask of the
// process that adds to them.
TEST_F(TrustTest, StoresGetTheirOwnModesWhateverTheUmask) {
  // With a umask of 0 nothing is masked off, so a folder created with 0777 would stay 0777 and
  // show up below.
  const testing_support::ScopedUmask open_umask(0);
  // The setup has already made these folders. They are removed so that add_to_store creates them
  // itself under this umask.
  std::filesystem::remove_all(root_.path() / ".system/trust");
  const auto thumb = win::trust::add_to_store("trustedpublisher", fixtures().norrvale.certificate_pem);
  ASSERT_TRUE(thumb);
  const auto store = root_.path() / ".system/trust/trustedpublisher";
  EXPECT_EQ(testing_support::mode_bits(store.parent_path()), 0755);
  EXPECT_EQ(testing_support::mode_bits(store), 0755);
  EXPECT_EQ(testing_support::mode_bits(store / (*thumb + ".pem")), 0644);
}

TEST(WinVerifyTrust, RefusesOtherActionsAndSubjects) {
  win::WINTRUST_DATA data{};
  data.dwStateAction = win::WTD_STATEACTION_VERIFY;
  data.dwUnionChoice = 2;  // a catalog
  const win::GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // Both the action and the subject are wrong in this call, and the action's error is the one
  // returned. The next call corrects the action and so reaches the subject check.
  EXPECT_EQ(win::WinVerifyTrust(nullptr, &other, &data), win::TRUST_E_PROVIDER_UNKNOWN);
  EXPECT_EQ(win::WinVerifyTrust(nullptr, &win::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data),
            win::TRUST_E_SUBJECT_FORM_UNKNOWN);
}

}  // namespace
