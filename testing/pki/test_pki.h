#pragma once
// A small certificate authority for tests, fixtures and the demo, on libcrypto alone: CA,
// code-signing and server certificates, detached CMS signatures beside a file (FILE.p7s, as the
// trust stand-in reads them) and installing a certificate into a system root's trust store.
//
// Keys are EC P-256 unless RSA is asked for: they are made in well under a millisecond, so a
// test may build its own chain. Everything is PEM text in memory; the file forms write and read
// "cert.pem" and "key.pem" in a folder. Errors throw std::runtime_error with OpenSSL's reason.
// Functions are independent and may run on any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support::pki {

// A certificate and its private key, both PEM.
struct Credential {
  std::string certificate_pem;
  std::string key_pem;
};

struct CaOptions {
  std::string common_name{};
  bool rsa = false;  // RSA-2048 instead of EC P-256
  int days = 3650;
};

enum class Usage {
  code_signing,     // extended key usage codeSigning
  server,           // extended key usage serverAuth, with subject alternative names
  intermediate_ca,  // a CA below the issuer, for chains
  no_extended_usage,
};

struct CertificateOptions {
  std::string common_name{};
  std::string organization{};         // subject O, left out when empty
  std::string organizational_unit{};  // subject OU, left out when empty
  Usage usage = Usage::code_signing;
  std::vector<std::string> names{};  // subject alternative names: IP addresses or host names
  int days = 825;
  bool expired = false;  // valid from 30 days ago until yesterday
  bool rsa = false;
};

Credential make_ca(const CaOptions& options);
Credential make_certificate(const Credential& issuer, const CertificateOptions& options);

// A detached DER CMS SignedData over `content`, one SignerInfo per signer (more than one gives a
// doubly signed file), each signer's certificate and the `chain` certificates (PEM) embedded.
std::string sign_detached(std::string_view content, const std::vector<Credential>& signers,
                          const std::vector<std::string>& chain = {});
// Signs the file's current bytes into "<file>.p7s", replacing an older signature.
void sign_file(const std::filesystem::path& file, const std::vector<Credential>& signers,
               const std::vector<std::string>& chain = {});
inline void sign_file(const std::filesystem::path& file, const Credential& signer) {
  sign_file(file, std::vector<Credential>{signer});
}

// The upper-case hexadecimal SHA-1 digest of the certificate's DER form.
std::string thumbprint(const std::string& certificate_pem);

// Installs a certificate into <root>/.system/trust/<store>/<THUMBPRINT>.pem, as the machine's
// certificate manager would; returns the file's path.
std::filesystem::path trust(const std::filesystem::path& root, const std::string& certificate_pem,
                            const std::string& store = "root");

// "cert.pem" and "key.pem" in `folder` (created when missing; the key file gets mode 0600).
void write_credential(const std::filesystem::path& folder, const Credential& credential);
Credential read_credential(const std::filesystem::path& folder);

// The certificate's DER bytes, and the PEM text of DER bytes.
std::string certificate_der(const std::string& certificate_pem);

}  // namespace testing_support::pki
