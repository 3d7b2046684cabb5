/*
 * Creates test credentials and signatures with OpenSSL and stores them as files. A certificate is
 * built in a fixed order: key, subject, unsigned certificate, extensions, and the issuer's
 * signature last, because it covers all that precedes it. Credentials travel between functions as
 * PEM text and are parsed again at each use, so no OpenSSL object is shared between calls. Signing
 * collects the signers in a CMS structure and then streams the data through it once. OpenSSL
 * failures go through one function that throws with the library's own reason.
 */
#include "testing/pki/test_pki.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "standins/layout_files.h"

namespace testing_support::pki {
namespace {

// The free function is part of the type, so the smart pointers store no function pointer, and each
// alias is bound to the right one.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* object) const { Free(object); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
// Frees the certificates along with the stack; it is wrapped because Deleter needs a function of
// one argument.
void free_cert_stack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_cert_stack>>;

// Reports the earliest error in OpenSSL's per-thread queue, then empties the queue so that a later
// failure does not show a stale reason.
[[noreturn]] void fail(const std::string& what) {
  std::string reason;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = std::string(": ") + text;
  }
  ERR_clear_error();
  throw std::runtime_error("pki: " + what + reason);
}

// The BIO reads the caller's bytes in place, so they have to outlive it.
BioPtr memory_bio(std::string_view bytes) {
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) fail("BIO_new_mem_buf");
  return bio;
}

// The data belongs to the BIO and is copied out before that is freed. The explicit size matters
// for DER output, which may contain zero bytes.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

KeyPtr new_key(bool rsa) {
  KeyPtr key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

KeyPtr parse_key(const std::string& pem) {
  auto bio = memory_bio(pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("PEM_read_bio_PrivateKey");
  return key;
}

CertPtr parse_certificate(const std::string& pem) {
  auto bio = memory_bio(pem);
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("PEM_read_bio_X509");
  return cert;
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and parse_key needs no passphrase.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) fail("write key");
  return drain(bio.get());
}

std::string certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) fail("write certificate");
  return drain(bio.get());
}

void add_name_entry(X509_NAME* name, const char* field, const std::string& value) {
  // An empty value leaves the attribute out of the subject altogether.
  if (value.empty()) return;
  if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0))
    fail(std::string("subject ") + field);
}

// The value uses the syntax of OpenSSL's configuration files. The context supplies the
// certificates behind computed values: "hash" comes from the subject's public key and "keyid" from
// the issuer's key identifier, so the key has to be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) fail("extension " + value);
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding succeeded.
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  if (!added) fail("X509_add_ext");
}

// An unsigned certificate for `key` with `subject`, issued by `issuer` (its own issuer when null),
// valid from `not_before_days` to `not_after_days` relative to now.
CertPtr build_certificate(EVP_PKEY* key, X509_NAME* subject, X509* issuer, long not_before_days,
                          long not_after_days) {
  CertPtr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  if (!cert || !X509_set_version(cert.get(), 2)) fail("X509_new");
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) fail("RAND_bytes");
  // Clearing the top bit turns a first byte of 0x9C into 0x1C; a set top bit would mark the ASN.1
  // integer as negative.
  serial_bytes[0] &= 0x7F;  // a positive serial number
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  if (serial == nullptr || BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(serial);
    fail("serial number");
  }
  BN_free(serial);
  // The offsets are in seconds from now: -1 day becomes -86400, which is this time yesterday.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_days * 86400) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_days * 86400))
    fail("validity");
  if (!X509_set_subject_name(cert.get(), subject) ||
      !X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) ||
      !X509_set_pubkey(cert.get(), key))
    fail("names");
  return cert;
}

void sign_certificate(X509* cert, EVP_PKEY* issuer_key) {
  if (X509_sign(cert, issuer_key, EVP_sha256()) <= 0) fail("X509_sign");
}

std::string read_text_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("pki: cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes beside the target and renames over it, so a reader finds the old file or the complete new
// one. The mode is set before the rename, so it is in place when the final name appears.
void write_text_file(const std::filesystem::path& file, const std::string& text, mode_t mode) {
  const auto temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("pki: cannot write " + temporary);
    out << text;
    // Flushing here brings out a write error, such as a full disk, that the stream's destructor
    // would swallow. The block then closes the file before it is renamed.
    if (!out.flush()) throw std::runtime_error("pki: cannot write " + temporary);
  }
  ::chmod(temporary.c_str(), mode);
  std::filesystem::rename(temporary, file);
}

}  // namespace

Credential make_ca(const CaOptions& options) {
  auto key = new_key(options.rsa);
  X509_NAME* subject = X509_NAME_new();
  add_name_entry(subject, "CN", options.common_name);
  // A null issuer makes the certificate its own issuer. Validity starts a day back, so a clock
  // that runs slightly behind still accepts it.
  auto cert = build_certificate(key.get(), subject, nullptr, -1, options.days);
  X509_NAME_free(subject);
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  // Certificates issued later copy this identifier into their authority key identifier, and
  // "keyid:always" fails if the issuer has none.
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  sign_certificate(cert.get(), key.get());
  return {certificate_pem(cert.get()), key_pem(key.get())};
}

Credential make_certificate(const Credential& issuer, const CertificateOptions& options) {
  auto issuer_cert = parse_certificate(issuer.certificate_pem);
  auto issuer_key = parse_key(issuer.key_pem);
  auto key = new_key(options.rsa);
  X509_NAME* subject = X509_NAME_new();
  add_name_entry(subject, "CN", options.common_name);
  add_name_entry(subject, "O", options.organization);
  add_name_entry(subject, "OU", options.organizational_unit);
  // An expired certificate runs from 30 days ago to one day ago, and options.days is then ignored.
  const long from = options.expired ? -30 : -1;
  const long until = options.expired ? -1 : options.days;
  auto cert = build_certificate(key.get(), subject, issuer_cert.get(), from, until);
  X509_NAME_free(subject);

  add_extension(cert.get(), issuer_cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), issuer_cert.get(), NID_authority_key_identifier, "keyid:always");
  // The cases differ in whether the holder may issue certificates and in which purposes are named;
  // the intermediate CA and no_extended_usage cases add no extended key usage at all.
  switch (options.usage) {
    case Usage::code_signing:
      add_extension(cert.get(), issuer_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
      add_extension(cert.get(), issuer_cert.get(), NID_key_usage, "critical,digitalSignature");
      add_extension(cert.get(), issuer_cert.get(), NID_ext_key_usage, "codeSigning");
      break;
    case Usage::server:
      add_extension(cert.get(), issuer_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
      add_extension(cert.get(), issuer_cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment");
      add_extension(cert.get(), issuer_cert.get(), NID_ext_key_usage, "serverAuth");
      break;
    case Usage::intermediate_ca:
      add_extension(cert.get(), issuer_cert.get(), NID_basic_constraints, "critical,CA:TRUE");
      add_extension(cert.get(), issuer_cert.get(), NID_key_usage,
                    "critical,keyCertSign,cRLSign,digitalSignature");
      break;
    case Usage::no_extended_usage:
      add_extension(cert.get(), issuer_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
      add_extension(cert.get(), issuer_cert.get(), NID_key_usage, "critical,digitalSignature");
      break;
  }
  if (!options.names.empty()) {
    std::string names;
    for (const auto& name : options.names) {
      if (!names.empty()) names += ",";
      const bool address = name.find_first_not_of("0123456789.:") == std::string::npos;
      names += (address ? "IP:" : "DNS:") + name;
    }
    add_extension(cert.get(), issuer_cert.get(), NID_subject_alt_name, names);
  }
  sign_certificate(cert.get(), issuer_key.get());
  return {certificate_pem(cert.get()), key_pem(key.get())};
}

namespace {

// The detached signature of what `data` yields, read once to its end.
std::string sign_detached_stream(BIO* data, const std::vector<Credential>& signers,
                                 const std::vector<std::string>& chain) {
  if (signers.empty()) throw std::runtime_error("pki: no signer");
  CertStackPtr extra(sk_X509_new_null());
  // release() passes ownership to the stack, whose deleter frees the certificate.
  for (const auto& pem : chain) sk_X509_push(extra.get(), parse_certificate(pem).release());
  // CMS_PARTIAL keeps the structure open so that signers can be added before CMS_final. CMS_BINARY
  // stops OpenSSL from converting line endings, which would change the digest of a program file.
  constexpr unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  CmsPtr cms(CMS_sign(nullptr, nullptr, extra.get(), nullptr, flags));
  if (!cms) fail("CMS_sign");
  if (!CMS_set_detached(cms.get(), 1)) fail("CMS_set_detached");
  for (const auto& signer : signers) {
    auto cert = parse_certificate(signer.certificate_pem);
    auto key = parse_key(signer.key_pem);
    // OpenSSL takes its own references, so the local certificate and key may go at the end of each
    // round. The signer's certificate is embedded by default, so `chain` needs to hold just the
    // further ones.
    if (CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), CMS_BINARY) == nullptr)
      fail("CMS_add1_signer");
  }
  if (!CMS_final(cms.get(), data, nullptr, CMS_DETACHED | CMS_BINARY)) fail("CMS_final");
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!i2d_CMS_bio(out.get(), cms.get())) fail("i2d_CMS_bio");
  return drain(out.get());
}

}  // namespace

std::string sign_detached(std::string_view content, const std::vector<Credential>& signers,
                          const std::vector<std::string>& chain) {
  // The temporary BIO lives until the full expression ends, which is after the signing has read
  // it.
  return sign_detached_stream(memory_bio(content).get(), signers, chain);
}

// The file is read as it is signed: the files signed are whole test programs, tens of megabytes
// in the sanitizer build, which need not be held in memory.
void sign_file(const std::filesystem::path& file, const std::vector<Credential>& signers,
               const std::vector<std::string>& chain) {
  BioPtr data(BIO_new_file(file.c_str(), "rb"));
  if (!data) throw std::runtime_error("pki: cannot read " + file.string());
  // The signature is complete before the output is opened, so a failed signing leaves an earlier
  // .p7s as it was.
  write_text_file(file.string() + ".p7s", sign_detached_stream(data.get(), signers, chain), 0644);
}

std::string certificate_der(const std::string& certificate_pem) {
  auto cert = parse_certificate(certificate_pem);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and that buffer has to go back
  // through OPENSSL_free.
  const int size = i2d_X509(cert.get(), &der);
  if (size <= 0) fail("i2d_X509");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

// The SHA-1 digest of the DER form in uppercase hex, as Windows shows thumbprints: 20 bytes give
// 40 digits, and a byte 0xA7 becomes "A7".
std::string thumbprint(const std::string& certificate_pem) {
  const std::string der = certificate_der(certificate_pem);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha1(), nullptr)) fail("EVP_Digest");
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

std::filesystem::path trust(const std::filesystem::path& root, const std::string& certificate_pem,
                            const std::string& store) {
  const auto folder = root / ".system" / "trust" / store;
  standins::layout::create_folders(folder);
  // Naming the file by thumbprint makes a second install of the same certificate replace the
  // first. Text that does not parse as a certificate throws here, before a file is written.
  const auto file = folder / (thumbprint(certificate_pem) + ".pem");
  write_text_file(file, certificate_pem, 0644);
  return file;
}

void write_credential(const std::filesystem::path& folder, const Credential& credential) {
  std::filesystem::create_directories(folder);
  write_text_file(folder / "cert.pem", credential.certificate_pem, 0644);
  // The private key is readable by its owner alone, unlike the certificate.
  write_text_file(folder / "key.pem", credential.key_pem, 0600);
}

Credential read_credential(const std::filesystem::path& folder) {
  return {read_text_file(folder / "cert.pem"), read_text_file(folder / "key.pem")};
}

}  // namespace testing_support::pki
