/*
 * Tests the signature checks, certificate parsing and poster addresses with certificates and
 * signed files made by shared fixtures. The signature tests trust the fixtures' CA in a temporary
 * root and name a file there as the running program, so that each test decides which certificate
 * counts as the program's own. Files are then signed by different signers, altered or swapped, and
 * the answers are compared, in part with their log lines. The parsing and address tests do without
 * a running program.
 */
#include "platform/signatures/api_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/filesystem/filesystem_error.h"
#include "platform/signatures/kit_error.h"
#include "platform/signatures/signer_certificate.h"
#include "testing/log_capture.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"
#include "win/wintrust.h"

namespace norv::api {
namespace {

namespace pki = testing_support::pki;

class CodeSignatureTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    set().trust_ca(root_.path());
    own_ = root_.path() / "Program Files/Norrvale/velan.exe";
    // The program is signed with the norrvale credential, so an intact file signed with that same
    // credential is what passes the internal check.
    pki::write_signed_file(own_, "the running program", set().norrvale);
    win::trust::set_own_image_for_testing(own_);
  }
  // The image is set outside the fixture object, so it has to be reset here or it would carry over
  // into later tests.
  void TearDown() override { win::trust::set_own_image_for_testing({}); }

  static const pki::SigningFixtures& set() { return pki::SigningFixtures::shared(); }

  std::string signed_file(const std::string& name, const pki::Credential& signer) {
    const auto file = root_.path() / "files" / name;
    // The name goes into the content, so files with different names differ in their bytes and need
    // signatures of their own.
    pki::write_signed_file(file, "content of " + name, signer);
    return file.string();
  }

  std::filesystem::path own_;
  testing_support::LogCapture log_;
};

// A check through a descriptor reads the bytes held open, whatever now stands at the path.
TEST_F(CodeSignatureTest, DescriptorChecksReadTheHeldFile) {
  const std::string file = signed_file("tool.exe", set().norrvale);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto impostor = root_.write_file("files/impostor", "another program");
  std::filesystem::rename(impostor, file);  // the signature beside it stays

  EXPECT_FALSE(VerifyFileSignature(file));
  EXPECT_FALSE(IsInternalClient(file));
  // After the rename fd still refers to the first file, whose bytes fit the signature left at the
  // path. The bytes now found by name do not fit it, so only the descriptor checks pass.
  EXPECT_TRUE(VerifyFileSignature(fd, file));
  EXPECT_TRUE(IsInternalClient(fd, file));
  EXPECT_FALSE(VerifyFileSignature(-1, file));  // a negative descriptor checks by path
  ::close(fd);
}

TEST_F(CodeSignatureTest, OnlyTheOwnCertificatePassesTheInternalCheck) {
  struct Case {
    const char* name;
    // Called inside the loop, so each file is made just before its check. Each case uses a path of
    // its own, which keeps their log lines apart.
    std::function<std::string()> make;
    bool valid;
    bool internal;
  };
  const Case cases[] = {
      {"the same certificate on another file", [&] { return signed_file("tool.exe", set().norrvale); }, true,
       true},
      {"another certificate of the publisher",
       [&] { return signed_file("second.exe", set().norrvale_second); }, true, false},
      {"another publisher", [&] { return signed_file("other.exe", set().other_publisher); }, true, false},
      {"a name differing in case", [&] { return signed_file("case.exe", set().lowercase_name); }, true,
       false},
      {"unsigned", [&] { return root_.write_file("files/plain.exe", "x").string(); }, false, false},
      {"changed",
       [&] {
         const auto file = signed_file("changed.exe", set().norrvale);
         // The byte is added after signing, so the signature beside the file no longer matches the
         // content.
         std::ofstream(file, std::ios::app) << "!";
         return file;
       },
       false, false},
      {"untrusted", [&] { return signed_file("untrusted.exe", set().untrusted); }, false, false},
      {"expired", [&] { return signed_file("expired.exe", set().expired); }, false, false},
      {"missing", [&] { return (root_.path() / "files/none.exe").string(); }, false, false},
      {"not UTF-8", [] { return std::string("/tmp/\xff\xfe.exe"); }, false, false},
  };
  for (const auto& c : cases) {
    const std::string path = c.make();
    EXPECT_EQ(VerifyFileSignature(path), c.valid) << c.name;
    EXPECT_EQ(IsInternalClient(path), c.internal) << c.name;
    // In these cases each refusal logs FAILED, even for the path that is not UTF-8, because the
    // caught error leaves the certificate null.
    const std::string verdict = c.internal ? " - PASSED\n" : " - FAILED\n";
    EXPECT_TRUE(log_.contains(c.internal ? spdlog::level::info : spdlog::level::warn,
                              "[api_server] Signature check for " + path + verdict))
        << c.name;
  }
  EXPECT_TRUE(log_.contains(
      spdlog::level::err,
      "[api_server] Signature check for /tmp/\xff\xfe.exe failed: The path is not valid UTF-8\n"));
}

TEST_F(CodeSignatureTest, AnUnsignedOwnProgramFailsEveryCheck) {
  const auto unsigned_own = root_.write_file("Program Files/Norrvale/unsigned.exe", "unsigned");
  // This path differs from the one named in SetUp, so the signer is read anew for it, and the
  // absence of one is what gets remembered.
  win::trust::set_own_image_for_testing(unsigned_own);
  for (const auto& path :
       {signed_file("tool.exe", set().norrvale), root_.write_file("files/x.exe", "x").string()}) {
    EXPECT_FALSE(IsInternalClient(path));
    EXPECT_TRUE(
        log_.contains(spdlog::level::info, "[api_server] Signature check for " + path +
                                               " failed because current executable signature is invalid!\n"));
  }
  // The own signer is read once: signing the program now changes nothing.
  pki::sign_file(unsigned_own, set().norrvale);
  EXPECT_FALSE(IsInternalClient(signed_file("later.exe", set().norrvale)));
}

TEST(ParseCertificate, DerOrPemByEncodingType) {
  using detail::ParseCertificate;
  const auto& pem = pki::SigningFixtures::shared().norrvale.certificate_pem;
  const std::string der = pki::certificate_der(pem);
  const auto* der_bytes = reinterpret_cast<const unsigned char*>(der.data());
  const auto* pem_bytes = reinterpret_cast<const unsigned char*>(pem.data());

  const auto from_der = ParseCertificate(detail::X509_ASN_ENCODING, der_bytes, der.size());
  const auto from_pem =
      ParseCertificate(detail::X509_ASN_ENCODING | detail::PKCS_7_ASN_ENCODING, pem_bytes, pem.size());
  ASSERT_TRUE(from_der && from_pem);
  EXPECT_EQ(X509_cmp(from_der.get(), from_pem.get()), 0);
  // The PKCS_7_ASN_ENCODING flag on its own selects PEM as well.
  EXPECT_TRUE(ParseCertificate(detail::PKCS_7_ASN_ENCODING, pem_bytes, pem.size()));

  // Each entry breaks one rule: no known encoding flag, null bytes, a count of zero. All three
  // must be refused with 87 (ERROR_INVALID_PARAMETER) before OpenSSL is asked.
  const struct {
    std::uint32_t type;
    const unsigned char* bytes;
    std::size_t count;
  } invalid[] = {{0, der_bytes, der.size()},
                 {detail::X509_ASN_ENCODING, nullptr, der.size()},
                 {detail::X509_ASN_ENCODING, der_bytes, 0}};
  for (const auto& c : invalid) {
    try {
      ParseCertificate(c.type, c.bytes, c.count);
      ADD_FAILURE() << "accepted type " << c.type;
    } catch (const kit_error& error) {
      EXPECT_EQ(error.value(), 87u);
      EXPECT_GT(error.line(), 0);
    }
  }
  // DER given as PEM and the reverse do not decode; OpenSSL's reason travels in the error.
  EXPECT_THROW(ParseCertificate(detail::X509_ASN_ENCODING, pem_bytes, pem.size()), kit_error);
  try {
    ParseCertificate(detail::X509_ASN_ENCODING | detail::PKCS_7_ASN_ENCODING, der_bytes, der.size());
    ADD_FAILURE() << "read DER as PEM";
  } catch (const kit_error& error) {
    // The value 0 tells a failed decoding apart from the 87 of a refused argument; the reason is
    // in the message.
    EXPECT_EQ(error.value(), 0u);
    EXPECT_FALSE(error.message().empty());
  }
}

class PosterUriTest : public testing_support::SystemRootTest {};

// The test creates neither data/sub, data/missing nor data/b.txt, yet both paths resolve:
// data/sub/../a.txt becomes data/a.txt.
TEST_F(PosterUriTest, NamesTheResolvedPath) {
  root_.write_file("data/a.txt", "a");
  // The temporary root may itself be reached through a symbolic link, which the address resolves,
  // so the expected text has to start from the resolved root.
  const auto folder = std::filesystem::canonical(root_.path());
  EXPECT_EQ(MakePosterUri((root_.path() / "data/sub/../a.txt").string()),
            "poster://" + (folder / "data/a.txt").string());
  EXPECT_EQ(MakePosterUri((root_.path() / "data/./missing/../b.txt").string()),
            "poster://" + (folder / "data/b.txt").string());
}

}  // namespace
}  // namespace norv::api
