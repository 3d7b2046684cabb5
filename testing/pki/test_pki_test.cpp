/*
 * Exercises the certificate helpers in two ways: through the command-line signing program, run by
 * a shell below a temporary system root, and through direct calls whose certificates are parsed
 * with OpenSSL. The program tests judge each run by its exit code, and the openssl command acts as
 * an independent judge of the signatures. The direct tests take certificates from the set that
 * SigningFixtures::shared() returns.
 */
#include "testing/pki/test_pki.h"

#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"

namespace testing_support::pki {
namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Returns null when the text holds no readable certificate, so check the result before use. The
// BIO reads straight from `pem` without copying it and is freed here; the parsed certificate is an
// object of its own.
std::unique_ptr<X509, X509Deleter> parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Runs a shell command line (all paths here come from mkdtemp, without blanks) for its status.
int run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  // system() returns a wait status, not the exit code: exit code 2 arrives as 512 and WEXITSTATUS
  // turns it back into 2. A shell that did not exit normally gives -1, which equals none of the
  // expected codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The signature does not contain the signed bytes, so they are passed with -content. -binary keeps
// line ends untranslated, and -purpose any is needed because the default check wants an e-mail
// signing certificate, not a code-signing one.
std::string openssl_verify(const std::filesystem::path& file, const std::filesystem::path& ca) {
  return "openssl cms -verify -binary -inform DER -purpose any -in " + file.string() + ".p7s -content " +
         file.string() + " -CAfile " + ca.string() + " -out /dev/null";
}

class StandinSignTest : public SystemRootTest {
 protected:
  std::string tool(const std::string& arguments) const { return std::string(STANDIN_SIGN) + " " + arguments; }
};

TEST_F(StandinSignTest, TheProgramMakesAChainWhoseSignatureOpensslAccepts) {
  const auto work = root_.path() / "work";
  ASSERT_EQ(run(tool("make-ca --cn TestCA --out " + (work / "ca").string())), 0);
  ASSERT_EQ(run(tool("make-cert --ca " + (work / "ca").string() +
                     " --cn 'Norrvale Inc' --o 'Norrvale Inc' --usage codesign --out " +
                     (work / "signer").string())),
            0);
  // The length is given because the text starts with a NUL, which would otherwise end it at once:
  // 2 control bytes, 6 letters and CR LF make 10.
  const auto file = root_.write_file("work/payload.bin", std::string("\0\1binary\r\n", 10));
  ASSERT_EQ(run(tool("sign " + file.string() + " --cert " + (work / "signer/cert.pem").string() + " --key " +
                     (work / "signer/key.pem").string())),
            0);
  EXPECT_EQ(run(openssl_verify(file, work / "ca/cert.pem")), 0);

  // Only the content changes; the .p7s from the first signing stays, so its digest no longer
  // matches.
  root_.write_file("work/payload.bin", "changed");
  EXPECT_NE(run(openssl_verify(file, work / "ca/cert.pem")), 0);

  // trust installs the CA under its thumbprint.
  ASSERT_EQ(run(tool("trust --root " + root_.path().string() + " " + (work / "ca/cert.pem").string())), 0);
  const auto ca = read_credential(work / "ca");
  EXPECT_EQ(root_.read_file(".system/trust/root/" + thumbprint(ca.certificate_pem) + ".pem"),
            ca.certificate_pem);
  EXPECT_EQ(thumbprint(ca.certificate_pem).size(), 40u);
}

TEST_F(StandinSignTest, UsageErrorsExitWithTwo) {
  EXPECT_EQ(run(tool("")), 2);
  EXPECT_EQ(run(tool("make-ca --cn OnlyAName")), 2);
  EXPECT_EQ(run(tool("make-cert --ca x --cn y --usage sideways --out z")), 2);
  EXPECT_EQ(run(tool("sign")), 2);
  EXPECT_EQ(run(tool("sign file --cert a")), 2);
  EXPECT_EQ(run(tool("frobnicate")), 2);
  // This command line is well formed and fails on its missing input file, hence 1 and not 2.
  EXPECT_EQ(run(tool("trust --root " + root_.path().string() + " /nonexistent.pem")), 1);
}

TEST(TestPki, CertificatesCarryTheirNamesUsagesAndValidity) {
  const auto& set = SigningFixtures::shared();
  const auto server = parse(set.server.certificate_pem);
  ASSERT_TRUE(server);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_TRUE(X509_get_extended_key_usage(server.get()) & XKU_SSL_SERVER);

  const auto signer = parse(set.norrvale.certificate_pem);
  EXPECT_TRUE(X509_get_extended_key_usage(signer.get()) & XKU_CODE_SIGN);
  // X509_cmp_current_time is negative for a past time, positive for a future one and 0 on error,
  // so the strict comparisons also fail on an unreadable date.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(signer.get())), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(signer.get())), 0);

  const auto expired = parse(set.expired.certificate_pem);
  EXPECT_LT(X509_cmp_current_time(X509_get0_notAfter(expired.get())), 0);

  // Two certificates of one publisher share the name, never the certificate.
  EXPECT_NE(set.norrvale.certificate_pem, set.norrvale_second.certificate_pem);
  EXPECT_NE(thumbprint(set.norrvale.certificate_pem), thumbprint(set.norrvale_second.certificate_pem));
}

TEST(TestPki, RsaKeysAndDoubleSignaturesWork) {
  const auto ca = make_ca({.common_name = "RSA CA", .rsa = true});
  const auto signer = make_certificate(ca, {.common_name = "Norrvale Inc", .rsa = true});
  const auto& set = SigningFixtures::shared();
  const std::string once = sign_detached("content", {signer});
  const std::string twice = sign_detached("content", {signer, set.norrvale});
  EXPECT_FALSE(once.empty());
  EXPECT_GT(twice.size(), once.size());
}

}  // namespace
}  // namespace testing_support::pki
